// Waits and reads that cannot wait: every wait says "readable" and every
// read then says "again" (a device with no poll method, emulated by the
// preload library), or a sandbox answers so for ever. tovlek must sleep, not
// spin, and still see the command's end, the input's data and its end; a
// call the tie needs that fails outright is a failure with its line.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// It is left out of the wait for pauses that grow to a quarter of a second:
// a few wake-ups a second, each a read that finds nothing.
TEST_F(Tovlek, InputThatCannotBeWaitedOnIsPausedNotPolled) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own CPU time would be measured";
  int writer;
  int in = open_pipe(writer);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}),
                   .in = in,
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=nopoll",
                           "PRELOAD_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0"}});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Over two seconds of idle input, a spinning tovlek would use all of them.
  long before = cpu_ticks(p.pid);
  long slept = voluntary_switches(p.pid);
  usleep(2000 * 1000);
  long used = cpu_ticks(p.pid) - before;
  slept = voluntary_switches(p.pid) - slept;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "tovlek spun: " << used << " ticks in 2 s";
  // 8 pauses of 250 ms, and the 8 shorter ones before them.
  EXPECT_LE(slept, 40) << "tovlek woke " << slept << " times in 2 s";
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the wait was not interposed";
  // Data is still read, and the command's end still relayed at once.
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  EXPECT_TRUE(await_drained(in)) << "what was written was not read";
  kill(child, SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

// Data that comes once such input has paused ends the pauses: it is read
// as fast as ever, not a drain's worth a pause.
TEST_F(Tovlek, DataAfterThePausesIsReadAtOnce) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  int writer;
  int in = open_pipe(writer);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}), .in = in, .env = preloaded("nopoll", mark)});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(await_file(mark)) << "the wait was not interposed";
  // Nine pauses slept: the longest one is next.
  long slept = voluntary_switches(p.pid);
  auto deadline = bound_from_now();
  while (voluntary_switches(p.pid) < slept + 9 && Clock::now() < deadline) usleep(10 * 1000);
  ASSERT_GE(voluntary_switches(p.pid), slept + 9) << "no pause";
  // 8 MiB: 128 drains' worth, half a minute at one drain a pause.
  pid_t feeder = fork_helper([writer] { _exit(tovlek_support::flood(writer, 8 << 20) == 8 << 20 ? 0 : 1); });
  EXPECT_EQ(await_exit(feeder), 0);
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.all_err(), "");
}

// Calls answered by a seccomp filter, for tovlek and its child alike.
enum class Then {
  Refused,    // the start is refused with the line: the command never runs
  GivenUp,    // the command's end cannot be waited for: hung up, the line
  NoSpin,     // tovlek sleeps, reads what comes and hangs up at its end,
              // the shared flags untouched meanwhile
  ReadFails,  // the read's answer is a failure: hung up, the line
};

struct AnswerCase {
  const char* name;
  std::vector<Answer> answers;
  Then then;
  Line line;
  bool socket = false;  // the input is a socket, not a pipe
  bool alone = false;   // a call tovlek alone makes: a dynamic binary's loader makes it first
};

class Answered : public Tovlek, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answered, NoAnswerOfASandboxLeavesTheCommandUnwatchedOrSpins) {
  const AnswerCase& c = GetParam();
  if (!seccomp_written()) GTEST_SKIP() << "no seccomp filter is written for this architecture";
  if (under_valgrind() || kSanitized || emulated()) {
    GTEST_SKIP() << "valgrind, the sanitizers' runtime and the emulator make these calls themselves";
  }
  if (c.alone && interposable()) GTEST_SKIP() << "the dynamic loader makes this call first; the static build runs this";
  int writer;
  int in = c.socket ? open_socket(writer) : open_pipe(writer);
  int found = status_flags(in);
  std::vector<Answer> answers = c.answers;
  std::vector<std::string> actions = c.then == Then::GivenUp ? std::vector<std::string>{"ready", "exit", "3"}
                                                             : std::vector<std::string>{"catch", "trapsig", "12", "ready", "wait"};
  Proc& p = start({.args = with_probe(actions), .in = in, .setup = [answers] { answer(answers); }});
  switch (c.then) {
    case Then::Refused:
      EXPECT_EQ(p.wait(), 1);
      EXPECT_EQ(p.all_out(), "") << "the command ran";
      break;
    case Then::GivenUp:
      ASSERT_TRUE(p.await_line("ready"));
      EXPECT_EQ(p.wait(), 1);
      EXPECT_EQ(reap_orphan(), 3);
      break;
    case Then::NoSpin: {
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
      break;
    }
    case Then::ReadFails:
      ASSERT_TRUE(p.await_line("ready"));
      ASSERT_EQ(write(writer, "data\n", 5), 5);
      EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
      EXPECT_EQ(p.wait(), 1);
      break;
  }
  EXPECT_EQ(p.all_err(), expected(c.line));
}

#ifndef SYS_ppoll
constexpr long kPpoll = 0;  // only ppoll_time64 where time is 64-bit from the start
#else
constexpr long kPpoll = SYS_ppoll;
#endif

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Answered,
    Values(AnswerCase{"SignalsCannotBeSetUp", {{SYS_rt_sigaction, 174, EPERM}}, Then::Refused,
                      {"sigaction", EPERM}},
           // The handler's own stack: without it a handler would run on none.
           AnswerCase{"TheAlternateStackCannotBeMapped", {{SYS_mmap, 192, ENOMEM}}, Then::Refused,
                      {"sigaltstack", ENOMEM}, false, true},
           AnswerCase{"TheChildCannotBeWaitedFor", {{SYS_wait4, 114, ENOSYS}}, Then::GivenUp,
                      {"waitpid", ENOSYS}},
           // i386 has a ppoll for 32-bit and one for 64-bit times.
           AnswerCase{"TheWaitSaysEintrForEver", {{kPpoll, 309, EINTR}, {0, 414, EINTR}}, Then::NoSpin, {}},
           AnswerCase{"TheReadSaysEagainForEver", {{SYS_preadv2, 378, EAGAIN}}, Then::NoSpin, {}},
           // "Again" is no refusal: a shared socket must not get O_NONBLOCK for it.
           AnswerCase{"TheReadOfASocketSaysEagainForEver", {{SYS_preadv2, 378, EAGAIN}}, Then::NoSpin, {}, true},
           // Refused, a socket's RWF_NOWAIT makes way for its own non-blocking read.
           AnswerCase{"TheReadOfASocketIsRefused", {{SYS_preadv2, 378, EPERM}}, Then::NoSpin, {}, true},
           // No handler ran, so the read is no interrupted one: it takes nothing.
           AnswerCase{"TheReadSaysEintrForEver", {{SYS_preadv2, 378, EINTR}}, Then::NoSpin, {}},
           // A connection's own failure, whatever way it is read.
           AnswerCase{"TheReadSaysEtimedout", {{SYS_preadv2, 378, ETIMEDOUT}}, Then::ReadFails, {"read", ETIMEDOUT}}),
    named<AnswerCase>);

// Paused as such input is, tovlek still stops with its command; the command
// killed meanwhile, the continue finds its end at once, though the SIGCHLD
// was held back all through the stop.
struct PausedCase {
  const char* name;
  bool preload;  // no poll method, emulated; else the wait says EINTR for ever
};

class Paused : public Tovlek, public ::testing::WithParamInterface<PausedCase> {};

TEST_P(Paused, AStopThenTheCommandsDeathThenTheContinueRelaysItsEnd) {
  const PausedCase& c = GetParam();
  if (under_valgrind()) GTEST_SKIP() << "valgrind does not stop for a stop its client raises at the default";
  if (c.preload && !interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  if (!c.preload && (!seccomp_written() || kSanitized || emulated())) {
    GTEST_SKIP() << "no seccomp filter here, or the sanitizers' runtime or the emulator would make the call itself";
  }
  int writer;
  std::string mark = temp_path("mark");
  // A process group of its own, not orphaned: a stop at its default stops.
  Options o{.args = with_probe({"pid", "ready", "wait"}), .in = open_pipe(writer), .setup = [] { setpgid(0, 0); }};
  if (c.preload) {
    o.env = preloaded("nopoll", mark);
  } else {
    o.setup = [] {
      setpgid(0, 0);
      answer({{kPpoll, 309, EINTR}, {0, 414, EINTR}});
    };
  }
  Proc& p = start(o);
  ASSERT_TRUE(p.await_line("ready"));
  if (c.preload) {
    ASSERT_TRUE(await_file(mark)) << "the wait was not interposed";
  }
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_EQ(kill(p.pid, SIGTSTP), 0);
  EXPECT_EQ(await_state(child, "T"), 'T');
  EXPECT_EQ(await_state(p.pid, "T"), 'T');
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(await_state(child, "Z"), 'Z');
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Paused,
                         Values(PausedCase{"NoPollMethod", true}, PausedCase{"TheWaitSaysEintrForEver", false}),
                         named<PausedCase>);

}  // namespace
}  // namespace tovlek_test
