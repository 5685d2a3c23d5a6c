// What tovlek's exit says: the command's status relayed, whatever races its
// end, and tovlek's own failures, each status 1 (2 for the usage) and one
// whole line on standard error.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- the command's status --------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::vector<std::string> actions;
  int want;
};

class ExitStatus : public Tovlek, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, ChildStatusIsRelayed) {
  int writer;
  Proc& p = start({.args = with_probe(GetParam().actions), .in = open_pipe(writer)});
  EXPECT_EQ(p.wait(), GetParam().want);
  EXPECT_EQ(p.all_err(), "");
  EXPECT_EQ(p.all_out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, ExitStatus,
    Values(StatusCase{"Exit0", {"exit", "0"}, 0}, StatusCase{"Exit1", {"exit", "1"}, 1},
           StatusCase{"Exit3", {"exit", "3"}, 3}, StatusCase{"Exit255", {"exit", "255"}, 255},
           // Ended by a signal: 128 plus its number, never a success.
           StatusCase{"Sighup", {"signal", "1"}, 129}, StatusCase{"Sigkill", {"signal", "9"}, 137},
           StatusCase{"Sigsegv", {"signal", "11"}, 139},
           StatusCase{"Sigterm", {"signal", "15"}, 143}),
    named<StatusCase>);

TEST_F(Tovlek, StopsAndContinuesOfTheChildAreIgnored) {
  int writer;
  Proc& p = start({.args = with_probe({"report", "stop", "stop", "exit", "5"}),
                   .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("open=0"));
  pid_t child = std::stoi(p.field("pid"));
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(await_state(child, "T"), 'T') << "round " << round;
    kill(child, SIGCONT);
  }
  EXPECT_EQ(p.wait(), 5);
}

// A child that tovlek did not start but inherited, as in `sh -c 'sleep 1 &
// exec tovlek ...'`: its end is no end of the command. It ends (exit 9) when
// the test closes its gate; a SIGUSR1 relayed after that shows tovlek has
// looked at its SIGCHLD, and the command's own end is relayed after it.
TEST_F(Tovlek, AChildFromBeforeTheStartIsNotTakenForTheCommand) {
  int writer;
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  int gate_in = keep(gate[0]);
  int gate_out = keep(gate[1]);
  Proc& p = start({.args = with_probe({"trap", "pid", "ready", "until", "2", "exit", "5"}),
                   .in = open_pipe(writer),
                   .setup = [gate_in, gate_out] {
                     if (fork() != 0) return;
                     close(gate_out);
                     char line[32];
                     int len = snprintf(line, sizeof line, "early=%d\n", static_cast<int>(getpid()));
                     (void)!write(1, line, static_cast<size_t>(len));
                     char byte;
                     (void)!read(gate_in, &byte, 1);
                     _exit(9);
                   }});
  ASSERT_TRUE(p.await_field("early"));
  ASSERT_TRUE(p.await_line("ready"));
  pid_t early = std::stoi(p.field("early"));
  drop(gate_out);
  ASSERT_EQ(await_state(early, "Z"), 'Z') << "the earlier child did not end";
  kill(p.pid, SIGUSR1);
  ASSERT_TRUE(p.await_line(trapped(SIGUSR1, p.pid, 1))) << p.outbuf;
  kill(p.pid, SIGUSR2);
  EXPECT_EQ(p.wait(), 5);
  EXPECT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, 2))) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

// --- races closed by construction ------------------------------------------------------

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct RaceCase {
  const char* name;
  const char* mode;
  std::vector<std::string> actions;
  int want;
  Line err;
};

class Race : public Tovlek, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Race, ForcedInterleavingStillEndsRight) {
  const RaceCase& c = GetParam();
  std::string mark = temp_path("mark");
  int writer;
  Proc& p = start({.args = with_probe(c.actions),
                   .in = open_pipe(writer),
                   .env = preloaded(c.mode, mark)});
  EXPECT_EQ(p.wait(), c.want);
  EXPECT_EQ(p.all_err(), expected(c.err));
  EXPECT_TRUE(exists(mark)) << "the interleaving was not forced";
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Race,
    Values(
        // The child ends after the flag was tested and before the wait began.
        RaceCase{"SigchldJustBeforeTheWait", "race", {"exit", "4"}, 4, {}},
        // The child stops, then is continued and ends while the stop is looked at.
        RaceCase{"EndWhileAStopIsLookedAt", "stopwindow", {"stop", "exit", "7"}, 7, {}},
        // No child can be created: reported, and no watching starts.
        RaceCase{"NoChildCanBeCreated", "nofork", {"exit", "0"}, 1,
                 {"vfork", EAGAIN}},
        // A SIGTERM sent before tovlek watches anything still reaches the child.
        RaceCase{"SignalTheMomentTheChildExists", "forksignal", {"wait"}, 128 + SIGTERM, {}},
        // A SIGTERM sent once the child is reaped goes nowhere: its pid may be
        // another process's by then.
        RaceCase{"SignalJustAfterTheReap", "afterreap", {"exit", "4"}, 4, {}}),
    named<RaceCase>);

// The child ends after input was read and before the next wait began: its
// SIGCHLD must wait for that wait, not be taken with nobody to look at it
// until more input comes.
TEST_F(Tovlek, AnEndJustBeforeTheWaitAfterInputIsNotLost) {
  std::string mark = temp_path("mark");
  int writer;
  int in = open_pipe(writer);
  Proc& p = start({.args = with_probe({"trap", "pid", "ready", "await", "exit", "4"}),
                   .in = in,
                   .env = preloaded("afterinput", mark)});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_EQ(write(writer, "data\n", 5), 5);
  ASSERT_TRUE(await_file(mark)) << "no wait followed the input";
  ASSERT_TRUE(await_drained(in));
  kill(child, SIGUSR2);
  EXPECT_EQ(p.wait(), 4);
  EXPECT_EQ(p.all_err(), "");
}

// --- execution failures are always failures --------------------------------------------

enum class In { Pipe, Null, Closed };

struct ExecCase {
  const char* name;
  std::string (*command)(Tovlek& t);  // run from "/", with the probe's directory on PATH
  In in;
  Line line;  // what tovlek says
};

class ExecFailure : public Tovlek, public ::testing::WithParamInterface<ExecCase> {};

// Whatever standard input holds, the failure is reported once, the status is
// 1, the child that failed is reaped, and the flags of the input we share
// are not touched. Input that cannot be watched at all is refused first:
// then the command is never tried.
TEST_P(ExecFailure, IsReportedOnceWithStatus1AndTheInputLeftAlone) {
  const ExecCase& c = GetParam();
  int writer;
  int in = c.in == In::Pipe   ? open_pipe(writer)
           : c.in == In::Null ? open_file("/dev/null", O_RDONLY)
                              : -1;
  int found = in >= 0 ? status_flags(in) : -1;
  Proc& p = start({.args = {c.command(*this), "arg"},
                   .in = in,
                   .env = {std::string("PATH=") + PROBE_DIR},
                   .cwd = "/"});
  EXPECT_EQ(p.wait(), 1);
  // A child left unreaped would have been handed to us, its subreaper, as
  // tovlek exited.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "tovlek left its failed child to us";
  EXPECT_EQ(p.all_err(), expected(c.line));
  EXPECT_EQ(p.all_out(), "");
  if (in >= 0) {
    EXPECT_EQ(status_flags(in), found);
  }
}

std::string missing(Tovlek& /*t*/) { return "./missing"; }

INSTANTIATE_TEST_SUITE_P(
    Tovlek, ExecFailure,
    Values(ExecCase{"MissingWithOpenPipe", missing, In::Pipe, {"execv", ENOENT}},
           ExecCase{"MissingAtEndOfInput", missing, In::Null, {"execv", ENOENT}},
           ExecCase{"MissingWithInputClosed", missing, In::Closed, {"fcntl", EBADF}},
           // A bare name is a path relative to "/", never looked up on PATH.
           ExecCase{"NotSearchedOnPath", [](Tovlek&) -> std::string { return "tovlek-probe"; },
                    In::Pipe, {"execv", ENOENT}},
           ExecCase{"Directory", [](Tovlek& t) { return t.temp_path(""); }, In::Null, {"execv", EACCES}},
           ExecCase{"NoExecutePermission",
                    [](Tovlek& t) { return t.write_file("plain", "#!/bin/sh\nexit 0\n", 0644); },
                    In::Pipe, {"execv", EACCES}},
           ExecCase{"NoValidFormat",
                    [](Tovlek& t) { return t.write_file("garbage", "\x01\x02\x03 not a program\n", 0755); },
                    In::Pipe, {"execv", ENOEXEC}},
           ExecCase{"SymlinkLoop",
                    [](Tovlek& t) {
                      std::string a = t.temp_path("loop-a");
                      std::string b = t.temp_path("loop-b");
                      EXPECT_EQ(symlink(b.c_str(), a.c_str()), 0);
                      EXPECT_EQ(symlink(a.c_str(), b.c_str()), 0);
                      return a;
                    },
                    In::Pipe, {"execv", ELOOP}},
           ExecCase{"ThroughANonDirectory",
                    [](Tovlek& t) { return t.write_file("file", "", 0644) + "/command"; }, In::Pipe,
                    {"execv", ENOTDIR}},
           ExecCase{"NameTooLong", [](Tovlek& t) { return t.temp_path("") + std::string(300, 'n'); },
                    In::Pipe, {"execv", ENAMETOOLONG}}),
    named<ExecCase>);

// --- failure lines ---------------------------------------------------------------------

bool await_writing(pid_t pid) {
  auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    long nr = sleeping_in(pid);
    if (nr == SYS_write || nr == SYS_writev) return true;
#if defined(__x86_64__)
    // An i686 build runs natively here, and makes i386's calls.
    if (nr == 4 || nr == 146) return true;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A pipe in packet mode with room for one write: a read takes one write,
// whole, and each write waits for the one before it to be read, so that
// writers that wait together take turns, a write each.
void packet_pipe(Tovlek& t, int& reader, int& writer) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
  reader = t.keep(fds[0]);
  writer = t.keep(fds[1]);
  ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 4096), 0);
}

// Every write that came through a packet pipe, in order, up to its end.
std::vector<std::string> packets(int reader) {
  std::vector<std::string> got;
  auto deadline = Clock::now() + kBound;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "standard error did not end within " << kBound.count() << " s";
      return got;
    }
    char packet[4096];
    ssize_t n = read(reader, packet, sizeof packet);
    if (n <= 0) return got;
    got.emplace_back(packet, static_cast<size_t>(n));
  }
}

// Instances that share standard error (a job runner's log) fail at once:
// each line is one write, so they cannot mix. Both wait to write on a full
// packet pipe, then take turns: a line written in pieces would be cut up
// by the other's.
TEST_F(Tovlek, FailureLinesOfInstancesSharingStandardErrorArriveWhole) {
  const std::string write_only = failure("read", EBADF);
  const std::string directory = failure("read", EISDIR);
  for (int round = 0; round < 20; round++) {
    int reader;
    int writer;
    packet_pipe(*this, reader, writer);
    ASSERT_EQ(write(writer, "full\n", 5), 5);
    auto onto_it = [writer] { dup2(writer, 2); };
    Proc& one = start({.args = with_probe({"ready"}), .in = open_file("/dev/null", O_WRONLY), .setup = onto_it});
    Proc& two = start({.args = with_probe({"ready"}), .in = open_file("/", O_RDONLY | O_DIRECTORY), .setup = onto_it});
    ASSERT_TRUE(await_writing(one.pid) && await_writing(two.pid)) << "round " << round;
    drop(writer);
    std::vector<std::string> got = packets(reader);
    EXPECT_EQ(one.wait(), 1);
    EXPECT_EQ(two.wait(), 1);
    std::vector<std::string> either{"full\n", write_only, directory};
    std::vector<std::string> other{"full\n", directory, write_only};
    EXPECT_TRUE(got == either || got == other) << "round " << round << ": " << ::testing::PrintToString(got);
  }
}

// The line's buffer holds the longest of today's texts; a longer one is cut
// to it, and still ends the line.
TEST_F(Tovlek, AFailureLineLongerThanItsBufferIsCutNotSplit) {
  int reader;
  int writer;
  packet_pipe(*this, reader, writer);
  Proc& p = start({.args = with_probe({"ready"}),
                   .in = open_file("/dev/null", O_WRONLY),
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=longreason",
                           "ASAN_OPTIONS=verify_asan_link_order=0"},
                   .setup = [writer] { dup2(writer, 2); }});
  drop(writer);
  std::vector<std::string> got = packets(reader);
  EXPECT_EQ(p.wait(), 1);
  std::string line = ("tovlek read: " + std::string(300, 'r')).substr(0, 127) + "\n";
  EXPECT_EQ(got, std::vector<std::string>{line});
  EXPECT_EQ(p.all_out(), "") << "the command ran";
}

// Its own failure lines, written where the write itself raises a signal (a
// reader gone, a file at its size limit), keep their statuses.
struct LineCase {
  const char* name;
  void (*stderr_to)();
};

void closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], 2) != 2) _exit(kCannotStart);
  close(fds[0]);
}

void full_file() {
  char path[] = "/tmp/tovlek-full.XXXXXX";
  int fd = mkstemp(path);
  if (fd == -1 || write(fd, "x", 1) != 1 || dup2(fd, 2) != 2) _exit(kCannotStart);
  unlink(path);
  rlimit one{1, 1};
  setrlimit(RLIMIT_FSIZE, &one);
}

class LineSignal : public Tovlek, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSignal, TheUsageAndFailureLinesKeepTheirStatuses) {
  const LineCase& c = GetParam();
  Proc& usage = start({.args = {}, .in = open_file("/dev/null", O_RDONLY), .setup = c.stderr_to});
  EXPECT_EQ(usage.wait(), 2);
  int writer;
  Proc& missing = start({.args = {temp_path("missing")}, .in = open_pipe(writer), .setup = c.stderr_to});
  EXPECT_EQ(missing.wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, LineSignal,
                         Values(LineCase{"ToAClosedPipe", closed_pipe},
                                LineCase{"ToAFileAtItsSizeLimit", full_file}),
                         named<LineCase>);

// A child that tovlek may not signal (it took root as its real user ID, as
// sudo does): the hang-up the kernel refuses is a failure, not a success.
TEST_F(Tovlek, AHangUpTheKernelRefusesIsAFailure) {
  int writer;
  Proc* p = start_unsignallable(*this, open_pipe(writer));
  if (!p) return;
  pid_t child = std::stoi(p->field("pid"));
  drop(writer);
  EXPECT_EQ(p->wait(), 1);
  kill(child, SIGKILL);  // it holds standard error open
  EXPECT_EQ(p->all_err(), failure("kill", EPERM));
}
}  // namespace
}  // namespace tovlek_test
