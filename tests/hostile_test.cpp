// tovlek started in hostile surroundings: standard descriptors closed, odd
// kinds of input, an argument list at the limit, and no room left for a child.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

bool still_running(pid_t pid) {
  // A generous pause: the run must not have ended by itself meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// --- standard descriptors closed at start --------------------------------------

// With standard error closed, tovlek's signalfd does not take its place:
// descriptor 2 stays a hole for whoever looks, tovlek's own line included.
TEST_F(Tovlek, ItsSignalfdLeavesAClosedStandardErrorClosed) {
  if (emulated() || under_valgrind() || kSanitized) {
    GTEST_SKIP() << "the emulator, valgrind or the sanitizers' runtime may hold descriptors of their own";
  }
  int writer;
  Proc& p = start({.args = with_probe({"ready", "wait"}), .in = open_pipe(writer), .setup = [] { close(2); }});
  ASSERT_TRUE(p.await_line("ready"));
  std::string two = "/proc/" + std::to_string(p.pid) + "/fd/2";
  EXPECT_NE(access(two.c_str(), F_OK), 0) << "descriptor 2 of tovlek is open";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
}

struct ClosedCase {
  const char* name;
  bool closed[3];
  int want;
  Line err;  // what tovlek says (on its standard error, where that is open)
  const char* fds;  // what the child finds open (9: the probe's report); null: it never runs
};

class ClosedAtStart : public Tovlek, public ::testing::WithParamInterface<ClosedCase> {};

// Descriptor 0 closed: tovlek cannot watch, says so where it can, and never
// starts the command. Any other hole the child inherits as it is.
TEST_P(ClosedAtStart, ChildSeesTheSameHolesAndNothingOfOurs) {
  const ClosedCase& c = GetParam();
  int writer;
  int in = c.closed[0] ? -1 : open_pipe(writer);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  keep(fds[0]);
  int report = fds[1];
  Proc& p = start({.args = with_probe({"report", "exit", "3"}),
                   .in = in,
                   .env = {"PROBE_FD=9"},
                   .setup = [&c, report] {
                     dup2(report, 9);
                     if (c.closed[1]) close(1);
                     if (c.closed[2]) close(2);
                   }});
  close(report);
  EXPECT_EQ(p.wait(), c.want);
  // Its line goes to its standard error where that is open, and nothing to
  // its standard output, even where it has no standard error.
  if (!c.closed[2]) {
    EXPECT_EQ(p.all_err(), expected(c.err));
  }
  if (!c.closed[1]) {
    EXPECT_EQ(p.all_out(), "");
  }
  Proc child{-1, fds[0]};
  child.all_out();
  if (c.fds) {
    EXPECT_EQ(child.field("fds"), c.fds);
  } else {
    EXPECT_EQ(child.outbuf, "") << "the command ran";
  }
}

const Line kNoInput{"fcntl", EBADF};

// Descriptor 0 closed alone is a row of the table of input refused before
// the start (failing_read_test).
INSTANTIATE_TEST_SUITE_P(
    Tovlek, ClosedAtStart,
    Values(ClosedCase{"Output", {false, true, false}, 3, {}, "2 9 "},
           ClosedCase{"Error", {false, false, true}, 3, {}, "1 9 "},
           ClosedCase{"OutputAndError", {false, true, true}, 3, {}, "9 "},
           ClosedCase{"InputAndOutput", {true, true, false}, 1, kNoInput, nullptr},
           ClosedCase{"InputAndError", {true, false, true}, 1, kNoInput, nullptr},
           ClosedCase{"All", {true, true, true}, 1, kNoInput, nullptr}),
    named<ClosedCase>);

// --- odd kinds of input -----------------------------------------------------------

struct FifoCase {
  const char* name;
  bool nonblocking;  // the shared open file is non-blocking already
};

class Fifo : public Tovlek, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(Fifo, HangsUpOnlyWhenItsLastWriterHasGone) {
  std::string fifo;
  int in = open_fifo("fifo", fifo, GetParam().nonblocking);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  EXPECT_TRUE(still_running(p.pid)) << "no writer has come yet";
  int first = open_file(fifo.c_str(), O_WRONLY);
  ASSERT_EQ(write(first, "data", 4), 4);
  int second = open_file(fifo.c_str(), O_WRONLY);
  drop(first);
  EXPECT_TRUE(still_running(p.pid)) << "a writer is still there";
  ASSERT_EQ(write(second, "more", 4), 4);
  drop(second);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
}

// A writer that came and went before tovlek started has ended the input:
// what it left is read, then the command is hung up.
TEST_P(Fifo, WhoseWriterCameAndWentBeforeTheStartHasEnded) {
  for (const char* left : {"", "data"}) {
    std::string fifo;
    int in = open_fifo(*left ? "fifo-with-data" : "fifo-empty", fifo, GetParam().nonblocking);
    int writer = open_file(fifo.c_str(), O_WRONLY);
    ASSERT_EQ(write(writer, left, strlen(left)), static_cast<ssize_t>(strlen(left)));
    drop(writer);
    Proc& p = start({.args = with_probe({"catch", "wait"}), .in = in});
    EXPECT_EQ(p.wait(), 0) << "left: '" << left << "'";
    // Hung up: the child took the SIGHUP, or died of it before it could.
    int child = reap_orphan();
    EXPECT_TRUE(child == killed_by(SIGHUP) || (child == 0 && p.await_line("hup")))
        << "left: '" << left << "': " << child;
  }
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Fifo,
                         Values(FifoCase{"OpenedNonBlocking", true}, FifoCase{"Blocking", false}),
                         named<FifoCase>);

TEST_F(Tovlek, TerminalEndOfFileHangsUpAndTheTerminalIsLeftAsFound) {
  int master;
  termios before{};
  int slave = open_terminal(master, before);
  int flags = status_flags(slave);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = slave});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(master, "typed\n", 6), 6);
  EXPECT_TRUE(still_running(p.pid)) << "a line is no end of input";
  char eof = static_cast<char>(before.c_cc[VEOF]);
  ASSERT_EQ(write(master, &eof, 1), 1);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(std::string(before.c_cc, before.c_cc + NCCS), std::string(after.c_cc, after.c_cc + NCCS));
  EXPECT_EQ(status_flags(slave), flags);
}

// --- commands that cannot be executed -----------------------------------------------

TEST_F(Tovlek, ArgumentListTooLongForTheCommandAlone) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own arguments move the limit";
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

// --- no room for a child ------------------------------------------------------------

TEST_F(Tovlek, ChildCannotBeCreatedUnderAProcessLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  if (under_valgrind()) GTEST_SKIP() << "valgrind itself cannot run with no process to spare";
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

}  // namespace
}  // namespace tovlek_test
