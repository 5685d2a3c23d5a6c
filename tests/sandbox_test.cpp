// Sandboxes and limits. A seccomp filter that refuses preadv2 and the
// reopen takes away a way of reading, not a failure: tovlek goes on another
// way, and only with every way refused does it fail, hanging the command up
// first. A filter that answers the calls the tie needs with failures, or
// with "again" for ever, must neither leave the command unwatched nor make
// tovlek spin. Limits: processes, descriptors, CPU time, argument space.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- refused ways of reading -----------------------------------------------------------

enum class End { HangUp, Status };

struct EndCase {
  const char* name;
  End end;
};

struct SandboxCase {
  const char* name;
  bool terminal;    // the input is a terminal, not a pipe
  int preadv2_err;  // what preadv2 is refused with
  int open_err;     // what the reopen is refused with, or 0
};

class Sandbox : public Tovlek,
                public ::testing::WithParamInterface<std::tuple<SandboxCase, EndCase>> {};

// A refused call is a way of reading that this sandbox lacks, not a failure:
// tovlek moves on to the next way and watches as ever.
TEST_P(Sandbox, RefusedCallsAreGoneRoundAndTheCommandIsStillWatched) {
  const auto& [c, e] = GetParam();
  int ctl;
  termios tio{};
  int in = c.terminal ? open_terminal(ctl, tio) : open_pipe(ctl);
  int found = status_flags(in);
  int preadv2_err = c.preadv2_err;
  int open_err = c.open_err;
  Proc& p = start({.args = with_probe({"catch", "trap", "pid", "ready", "await", "exit", "7"}),
                   .in = in,
                   .setup = [preadv2_err, open_err] { refuse(preadv2_err, open_err); }});
  if (!await_ready(p)) return;
  pid_t child = std::stoi(p.field("pid"));
  // Data, so that tovlek reads: its first answer is the refusal.
  if (c.terminal) {
    ASSERT_TRUE(type(ctl, "data\n"));
  } else {
    ASSERT_EQ(write(ctl, "data\n", 5), 5);
  }
  ASSERT_TRUE(await_drained(in)) << "what came after the refusal was not read"
                                 << (running(p.pid) ? "" : ": tovlek had ended");
  // Reopened, the shared flags are left alone; else O_NONBLOCK is added.
  int running = c.open_err ? found | O_NONBLOCK : found;
  EXPECT_TRUE(await_flags(in, running)) << std::hex << status_flags(in) << " for " << running;
  if (e.end == End::HangUp) {
    if (c.terminal) {
      char eof = static_cast<char>(tio.c_cc[VEOF]);
      ASSERT_EQ(write(ctl, &eof, 1), 1);
    } else {
      drop(ctl);
    }
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  } else {
    kill(child, SIGUSR2);
    EXPECT_EQ(p.wait(), 7);
  }
  EXPECT_EQ(status_flags(in), found);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Sandbox,
    Combine(Values(SandboxCase{"PreadvRefusedWithEperm", false, EPERM, 0},
                   SandboxCase{"PreadvRefusedWithEacces", false, EACCES, 0},
                   SandboxCase{"PreadvRefusedWithEinval", false, EINVAL, 0},
                   SandboxCase{"PreadvRefusedWithEnosys", false, ENOSYS, 0},
                   SandboxCase{"PreadvRefusedWithEopnotsupp", false, EOPNOTSUPP, 0},
                   SandboxCase{"PreadvAndReopenRefused", false, EPERM, EACCES},
                   SandboxCase{"PreadvAndReopenRefusedOnATerminal", true, EOPNOTSUPP, EPERM}),
            Values(EndCase{"HangUp", End::HangUp}, EndCase{"Status", End::Status})),
    (named<SandboxCase, EndCase>));

// --- every way refused: the command is hung up -----------------------------------------

// RWF_NOWAIT, the reopen and O_NONBLOCK on the shared flags, the last
// resort, all refused: no way of watching is left, so the running command
// is hung up, and tovlek fails with the last one's line.
TEST_F(Tovlek, EveryWayOfReadingRefusedHangsUpTheCommandThenReportsIt) {
  int ctl;
  int in = open_pipe(ctl);
  int found = status_flags(in);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = in,
                   .setup = [] { refuse(EOPNOTSUPP, EACCES, EPERM); }});
  if (!await_ready(p)) return;
  // Data, so that tovlek reads: its first answer is the refusal.
  ASSERT_EQ(write(ctl, "data\n", 5), 5);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), failure("fcntl", EPERM));
  EXPECT_EQ(status_flags(in), found);
}

// --- calls answered by a seccomp filter ------------------------------------------------

// Calls answered by a seccomp filter, for tovlek and its child alike.
struct AnswerCase {
  const char* name;
  std::vector<Answer> answers;
  Line line;
  bool socket = false;  // the input is a socket, not a pipe
};

// A call the start needs answered with a failure: the start is refused with
// its line, and the command never runs.
class AnsweredAtTheStart : public Tovlek, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnsweredAtTheStart, RefusesTheStartWithItsLine) {
  const AnswerCase& c = GetParam();
  std::vector<Answer> answers = c.answers;
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trapsig", "12", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [answers] { answer(answers); }});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_out(), "") << "the command ran";
  EXPECT_EQ(p.all_err(), expected(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, AnsweredAtTheStart,
    Values(AnswerCase{"SignalsCannotBeSetUp", {{SYS_rt_sigaction, 174, EPERM}}, {"sigaction", EPERM}},
           // The handler's own stack: without it a handler would run on none.
           AnswerCase{"TheAlternateStackCannotBeMapped", {{SYS_mmap, 192, ENOMEM}}, {"sigaltstack", ENOMEM}}),
    named<AnswerCase>);

// The command's end cannot be waited for: it is hung up, and tovlek fails
// with the line.
TEST_F(Tovlek, AChildThatCannotBeWaitedForIsHungUpThenReported) {
  int writer;
  Proc& p = start({.args = with_probe({"ready", "exit", "3"}),
                   .in = open_pipe(writer),
                   .setup = [] { answer({{SYS_wait4, 114, ENOSYS}}); }});
  ASSERT_TRUE(p.await_line("ready"));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(reap_orphan(), 3);
  EXPECT_EQ(p.all_err(), failure("waitpid", ENOSYS));
}

// A wait or a read that says "again" or EINTR for ever: tovlek sleeps, reads
// what comes, relays at once and hangs up at the end, the shared flags
// untouched meanwhile.
class AnsweredForEver : public Tovlek, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnsweredForEver, TovlekSleepsReadsAndRelaysWithTheFlagsUntouched) {
  const AnswerCase& c = GetParam();
  int writer;
  int in = c.socket ? open_socket(writer) : open_pipe(writer);
  int found = status_flags(in);
  std::vector<Answer> answers = c.answers;
  Proc& p = start({.args = with_probe({"catch", "trapsig", "12", "ready", "wait"}),
                   .in = in,
                   .setup = [answers] { answer(answers); }});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  EXPECT_TRUE(await_drained(in)) << "what was written was not read";
  long before = cpu_ticks(p.pid);
  usleep(2000 * 1000);
  long used = cpu_ticks(p.pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "tovlek spun: " << used << " ticks in 2 s";
  EXPECT_EQ(status_flags(in), found);
  // And no wait, nor any read, holds a signal back.
  ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
  EXPECT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, 1))) << p.outbuf;
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, AnsweredForEver,
    Values(AnswerCase{"TheWaitSaysEintrForEver", {{kPpoll, 309, EINTR}, {0, 414, EINTR}}, {}},
           AnswerCase{"TheReadSaysEagainForEver", {{SYS_preadv2, 378, EAGAIN}}, {}},
           // "Again" is no refusal: a shared socket must not get O_NONBLOCK for it.
           AnswerCase{"TheReadOfASocketSaysEagainForEver", {{SYS_preadv2, 378, EAGAIN}}, {}, true},
           // Refused, a socket's RWF_NOWAIT makes way for its own non-blocking read.
           AnswerCase{"TheReadOfASocketIsRefused", {{SYS_preadv2, 378, EPERM}}, {}, true},
           // No handler ran, so the read is no interrupted one: it takes nothing.
           AnswerCase{"TheReadSaysEintrForEver", {{SYS_preadv2, 378, EINTR}}, {}}),
    named<AnswerCase>);

// A connection's own failure, whatever way it is read: the read answered
// ETIMEDOUT hangs the command up, then tovlek fails with the line.
TEST_F(Tovlek, AReadThatSaysEtimedoutHangsUpThenReportsIt) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trapsig", "12", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { answer({{SYS_preadv2, 378, ETIMEDOUT}}); }});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), failure("read", ETIMEDOUT));
}

// --- limits ----------------------------------------------------------------------------

TEST_F(Tovlek, ArgumentListTooLongForTheCommandAlone) {
  // The kernel adds a script's interpreter line to its argument list, so the
  // command's list can be too long while tovlek's own still fits. Find the
  // largest list that tovlek itself can be started with, then stay just below.
  std::string script = write_file("script", "#!" + std::string(200, '/') + "bin/sh\nexit 0\n", 0755);
  auto args_of = [&](size_t bytes) {
    std::vector<std::string> args{script};
    for (; bytes > 100000; bytes -= 100000) args.emplace_back(100000, 'a');
    args.emplace_back(bytes, 'a');
    return args;
  };
  auto run = [&](size_t bytes, std::string* err) {
    int writer;
    Proc& p = start({.args = args_of(bytes), .in = open_pipe(writer)});
    int status = p.wait();
    if (err) *err = p.all_err();
    return status;
  };
  size_t fits = 0;
  size_t too_big = 64 << 20;
  while (too_big - fits > 1) {
    size_t mid = (fits + too_big) / 2;
    (run(mid, nullptr) == kCannotStart ? too_big : fits) = mid;
  }
  std::string err;
  EXPECT_EQ(run(fits - 32, &err), 1);
  EXPECT_EQ(err, failure("execv", E2BIG));
}

TEST_F(Tovlek, ChildCannotBeCreatedUnderAProcessLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  // Root is exempt from the process limit: run as the unprivileged uid 65534,
  // then allow that user no process beyond the ones it has.
  int writer;
  Proc& p = start({.args = with_probe({"exit", "0"}),
                   .in = open_pipe(writer),
                   .setup = [] {
                     become_nobody();
                     rlimit none{0, 0};
                     setrlimit(RLIMIT_NPROC, &none);
                   }});
  int status = p.wait();
  if (status == kCannotStart) {
    GTEST_SKIP() << "uid 65534 cannot be taken, or cannot execute build/tovlek, on this machine";
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(p.all_err(), failure("vfork", EAGAIN));
  EXPECT_EQ(p.all_out(), "");
}

// A signal the kernel sends to tovlek alone, its CPU limit's SIGXCPU here,
// is tovlek's own end: the child is hung up first, and tovlek dies of the
// signal without a core file of its own.
TEST_F(Tovlek, ItsOwnCpuLimitHangsTheChildUpAndLeavesNoCore) {
  std::string dir = temp_path("core");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = open_file("/dev/zero", O_RDONLY),
                   .setup = [] {
                     rlimit cpu{1, 30};
                     rlimit core{RLIM_INFINITY, RLIM_INFINITY};
                     if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(kCannotStart);
                     setrlimit(RLIMIT_CORE, &core);
                   },
                   .cwd = dir});
  EXPECT_EQ(p.wait(), killed_by(SIGXCPU));
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(core_files(dir), "") << "tovlek left a core file";
  EXPECT_EQ(p.all_err(), "");
}

// With a thousand descriptors open, the one tovlek adds is above what
// select can watch: starting, relaying and the hang-up still work.
TEST_F(Tovlek, AThousandDescriptorsOpenAtTheStart) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trap", "ready", "await", "pid", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] {
                     rlimit many{2048, 2048};
                     if (setrlimit(RLIMIT_NOFILE, &many) != 0) _exit(kCannotStart);
                     for (int fd = 3; fd < 1100; fd++) {
                       if (fd != kValgrindLogFd && fcntl(fd, F_GETFD) == -1) dup2(2, fd);
                     }
                   }});
  ASSERT_TRUE(p.await_line("ready")) << p.all_err();
  ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
  ASSERT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, 1))) << p.outbuf;
  ASSERT_TRUE(p.await_field("pid")) << p.outbuf;
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}
}  // namespace
}  // namespace tovlek_test
