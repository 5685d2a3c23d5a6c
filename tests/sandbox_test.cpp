// Sandboxes that take away what tovlek reads with: a seccomp filter that
// refuses preadv2 and the reopen, and a reopen that opens another file.
// Either is a way of reading that this place lacks, not a failure: tovlek
// goes on another way, and the command is watched as ever. Only with every
// way refused does it fail, and it hangs the command up first.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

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
  if (!seccomp_written()) GTEST_SKIP() << "no seccomp filter is written for this architecture";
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

// --- every way refused: the command is hung up -------------------------------------------

// RWF_NOWAIT, the reopen and O_NONBLOCK on the shared flags, the last
// resort, all refused: no way of watching is left, so the running command
// is hung up, and tovlek fails with the last one's line.
TEST_F(Tovlek, EveryWayOfReadingRefusedHangsUpTheCommandThenReportsIt) {
  if (!seccomp_written()) GTEST_SKIP() << "no seccomp filter is written for this architecture";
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

// --- a reopen that gives another file is not kept -----------------------------------------

struct OtherCase {
  const char* name;
  bool beside;  // another FIFO beside the input (same device), not /dev/zero
};

class OtherFile : public Tovlek, public ::testing::WithParamInterface<OtherCase> {};

// A named FIFO, which Linux does not read with RWF_NOWAIT, is opened again;
// here that open gives another file (an endless device, or another FIFO on
// the same file system, which has no writer), which tovlek must not take
// for its input: it falls back to the FIFO's shared flags, and the writer's
// end is still the end of input.
TEST_P(OtherFile, AReopenThatGivesAnotherFileIsNotKept) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  std::string fifo;
  int in = open_fifo("fifo", fifo);
  int writer = open_file(fifo.c_str(), O_WRONLY);
  int found = status_flags(in);
  std::string mark = temp_path("mark");
  std::vector<std::string> env = preloaded("otherfile", mark);
  if (GetParam().beside) {
    std::string other = temp_path("other");
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    env.push_back("PRELOAD_OTHER=" + other);
  }
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in, .env = env});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  ASSERT_TRUE(await_drained(in)) << "what was written was not read";
  if (access(mark.c_str(), F_OK) != 0) GTEST_SKIP() << "this kernel reads FIFOs with RWF_NOWAIT: no reopen";
  EXPECT_TRUE(await_flags(in, found | O_NONBLOCK)) << "not on the fallback";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(status_flags(in), found);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, OtherFile,
                         Values(OtherCase{"AnotherDevice", false}, OtherCase{"AnotherFifoOnTheSameDevice", true}),
                         named<OtherCase>);

}  // namespace
}  // namespace tovlek_test
