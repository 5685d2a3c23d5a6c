// tovlek started in hostile surroundings: standard descriptors closed, odd
// kinds of input, inherited signal state, commands that cannot run, and no
// room left for a child.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;

bool still_running(pid_t pid) {
  // A generous pause: the run must not have ended by itself meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

// --- standard descriptors closed at start --------------------------------------

struct ClosedCase {
  const char* name;
  bool closed[3];
};

class ClosedAtStart : public Tovlek, public ::testing::WithParamInterface<ClosedCase> {};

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
  // With descriptor 0 closed tovlek cannot watch: it says so, and the child
  // it had already started runs on to its own end.
  EXPECT_EQ(p.wait(), c.closed[0] ? 1 : 3);
  EXPECT_EQ(p.all_err(), c.closed[0] && !c.closed[2] ? "tovlek fcntl: Bad file descriptor\n" : "");
  Proc child{-1, fds[0]};
  child.all_out();
  std::string want;
  if (!c.closed[1]) want += "1 ";
  if (!c.closed[2]) want += "2 ";
  want += "9 ";
  EXPECT_EQ(child.field("fds"), want);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, ClosedAtStart,
                         Values(ClosedCase{"Input", {true, false, false}},
                                ClosedCase{"Output", {false, true, false}},
                                ClosedCase{"Error", {false, false, true}},
                                ClosedCase{"OutputAndError", {false, true, true}},
                                ClosedCase{"InputAndOutput", {true, true, false}},
                                ClosedCase{"InputAndError", {true, false, true}},
                                ClosedCase{"All", {true, true, true}}),
                         named<ClosedCase>);

// --- odd kinds of input -----------------------------------------------------------

TEST_F(Tovlek, FifoHangsUpOnlyWhenItsLastWriterHasGone) {
  std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int in = open_file(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  EXPECT_TRUE(still_running(p.pid)) << "no writer has come yet";
  int first = open_file(fifo.c_str(), O_WRONLY);
  ASSERT_EQ(write(first, "data", 4), 4);
  int second = open_file(fifo.c_str(), O_WRONLY);
  close(first);
  EXPECT_TRUE(still_running(p.pid)) << "a writer is still there";
  ASSERT_EQ(write(second, "more", 4), 4);
  close(second);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
}

TEST_F(Tovlek, TerminalEndOfFileHangsUpAndTheTerminalIsLeftAsFound) {
  int master;
  int slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  keep(master);
  keep(slave);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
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
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(status_flags(slave), flags);
}

// --- inherited signal state ----------------------------------------------------------

TEST_F(Tovlek, ChildThatInheritsSighupIgnoredSurvivesTheHangUp) {
  int writer;
  Proc& p = start({.args = with_probe({"report", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { signal(SIGHUP, SIG_IGN); }});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  track(child);
  close(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(still_running(child));
}

// --- commands that cannot be executed -----------------------------------------------

struct NoExecCase {
  const char* name;
  std::string (*command)(Tovlek& t);
  const char* err;
};

class CannotExecute : public Tovlek, public ::testing::WithParamInterface<NoExecCase> {
 public:
  std::string scratch(const char* name) { return temp_path(name); }
};

CannotExecute& as(Tovlek& t) { return static_cast<CannotExecute&>(t); }

TEST_P(CannotExecute, ReportsTheSystemsReasonWithStatus1) {
  const NoExecCase& c = GetParam();
  int writer;
  Proc& p = start({.args = {c.command(*this), "arg"}, .in = open_pipe(writer)});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), std::string("tovlek execv: ") + c.err + "\n");
  EXPECT_EQ(p.all_out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, CannotExecute,
    Values(NoExecCase{"Missing", [](Tovlek& t) { return as(t).scratch("missing"); },
                      "No such file or directory"},
           NoExecCase{"Directory", [](Tovlek& t) { return as(t).scratch(""); },
                      "Permission denied"},
           NoExecCase{"NoExecutePermission",
                      [](Tovlek& t) {
                        std::string path = as(t).scratch("plain");
                        write_file(path, "#!/bin/sh\nexit 0\n", 0644);
                        return path;
                      },
                      "Permission denied"},
           NoExecCase{"NoValidFormat",
                      [](Tovlek& t) {
                        std::string path = as(t).scratch("garbage");
                        write_file(path, std::string("\x01\x02\x03 not a program\n"), 0755);
                        return path;
                      },
                      "Exec format error"},
           NoExecCase{"SymlinkLoop",
                      [](Tovlek& t) {
                        std::string a = as(t).scratch("loop-a");
                        std::string b = as(t).scratch("loop-b");
                        EXPECT_EQ(symlink(b.c_str(), a.c_str()), 0);
                        EXPECT_EQ(symlink(a.c_str(), b.c_str()), 0);
                        return a;
                      },
                      "Too many levels of symbolic links"},
           NoExecCase{"ThroughANonDirectory",
                      [](Tovlek& t) {
                        std::string file = as(t).scratch("file");
                        write_file(file, "", 0644);
                        return file + "/command";
                      },
                      "Not a directory"},
           NoExecCase{"NameTooLong",
                      [](Tovlek& t) { return as(t).scratch("") + std::string(300, 'n'); },
                      "File name too long"}),
    named<NoExecCase>);

TEST_F(Tovlek, ArgumentListTooLongForTheCommandAlone) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own arguments move the limit";
  // The kernel adds a script's interpreter line to its argument list, so the
  // command's list can be too long while tovlek's own still fits. Find the
  // largest list that tovlek itself can be started with, then stay just below.
  std::string script = temp_path("script");
  write_file(script, "#!" + std::string(200, '/') + "bin/sh\nexit 0\n", 0755);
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
  EXPECT_EQ(err, "tovlek execv: Argument list too long\n");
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
                     if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                         setresuid(65534, 65534, 65534) != 0) {
                       _exit(kCannotStart);
                     }
                     rlimit none{0, 0};
                     setrlimit(RLIMIT_NPROC, &none);
                   }});
  int status = p.wait();
  if (status == kCannotStart) {
    GTEST_SKIP() << "uid 65534 cannot be taken, or cannot execute build/tovlek, on this machine";
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(p.all_err(), "tovlek vfork: Resource temporarily unavailable\n");
  EXPECT_EQ(p.all_out(), "");
}

}  // namespace
}  // namespace tovlek_test
