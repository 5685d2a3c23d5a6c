// Black-box tests: build/tovlek runs as a process, with the probe as its child.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// --- command line ---------------------------------------------------------

TEST_F(Tovlek, NoCommandPrintsUsageAndExits2) {
  int writer;
  Proc& p = start({.args = {}, .in = open_pipe(writer)});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.all_err(), "usage: tovlek bin args...\n");
  EXPECT_EQ(p.all_out(), "");
}

struct ArgvCase {
  const char* name;
  std::vector<std::string> (*args)();  // the command line after "tovlek"
  const char* cwd;                     // where tovlek runs, if not here
  int want;
};

class Argv : public Tovlek, public ::testing::WithParamInterface<ArgvCase> {};

// The command gets tovlek's arguments from `bin` on, as they are: argc and
// every argv element, argument zero included.
TEST_P(Argv, ReachesTheCommandVerbatim) {
  const ArgvCase& c = GetParam();
  std::vector<std::string> args = c.args();
  int writer;
  // A command alone has no action to run: the probe takes "report" from
  // its environment then.
  Proc& p = start({.args = args, .in = open_pipe(writer), .env = {"PROBE_ACTIONS=report"}, .cwd = c.cwd});
  ASSERT_EQ(p.wait(), c.want);
  p.all_out();
  EXPECT_EQ(p.field("argc"), std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); i++) {
    EXPECT_EQ(p.field("argv[" + std::to_string(i) + "]"), args[i]) << i;
  }
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Argv,
    Values(
        // A path that is not in canonical form, and arguments that look like options.
        ArgvCase{"OddPathAndOptionLikeArguments",
                 [] {
                   return std::vector<std::string>{std::string(PROBE_DIR) + "/./tovlek-probe",
                                                   "report", "exit", "0", "--", "-x", "--help", "", "a  b", "-"};
                 },
                 "", 0},
        ArgvCase{"ACommandAloneGetsOnlyItsPath", [] { return std::vector<std::string>{probe()}; }, "", 0},
        // Relative to the working directory, never looked up on PATH.
        ArgvCase{"BareName", [] { return std::vector<std::string>{"tovlek-probe", "report", "exit", "4"}; },
                 PROBE_DIR, 4}),
    named<ArgvCase>);

// --- what the child inherits ----------------------------------------------

TEST_F(Tovlek, ChildStartsWithDescriptorZeroClosedAndInheritsTheRest) {
  int writer;
  int extra = open_file("/dev/null", O_RDONLY);
  Proc& p = start({.args = with_probe({"report", "exit", "0"}),
                   .in = open_pipe(writer),
                   .env = {"PROBE_ENV=passed on"},
                   .setup = [extra] { dup2(extra, 7); },
                   .cwd = "/tmp"});
  ASSERT_EQ(p.wait(), 0);
  p.all_out();
  // Descriptor 0 closed, 1, 2 and 7 inherited, nothing of tovlek's own leaked.
  EXPECT_EQ(p.field("fds"), "1 2 7 ");
  EXPECT_EQ(p.field("open"), "0");
  EXPECT_EQ(p.field("env"), "passed on");
  EXPECT_EQ(p.field("cwd"), "/tmp");
  EXPECT_EQ(p.field("pgid"), std::to_string(getpgrp()));
}

// tovlek's own descriptors while it watches: the three standard ones and
// its signalfd, nothing else, once its way of reading is chosen (a terminal
// is opened again, onto descriptor 0). The valgrind stage checks them at
// exit too.
struct OwnCase {
  const char* name;
  bool terminal;  // a terminal, opened again; else a pipe, read as it is
};

class OwnDescriptors : public Tovlek, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(OwnDescriptors, AreOnlyTheStandardOnesWhileItWatches) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own descriptors are in the process too";
  int ctl;
  termios tio{};
  int in = GetParam().terminal ? open_terminal(ctl, tio) : open_pipe(ctl);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(GetParam().terminal ? type(ctl, "data\n") : write(ctl, "data\n", 5) == 5);
  ASSERT_TRUE(await_drained(in));
  std::string fds;
  std::string dir = "/proc/" + std::to_string(p.pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<int> open;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') open.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    std::sort(open.begin(), open.end());
    for (int fd : open) {
      char what[64] = {};
      std::string link = dir + "/" + std::to_string(fd);
      bool signalfd = fd > 2 && readlink(link.c_str(), what, sizeof what - 1) > 0 &&
                      std::string(what) == "anon_inode:[signalfd]";
      fds += signalfd ? "signalfd " : std::to_string(fd) + " ";
    }
  }
  EXPECT_EQ(fds, "0 1 2 signalfd ");
  // The end of file ends it: a terminal's, since a closed master would make
  // the read fail with EIO until the hang-up of the terminal completes.
  if (GetParam().terminal) {
    char eof = static_cast<char>(tio.c_cc[VEOF]);
    ASSERT_EQ(write(ctl, &eof, 1), 1);
  } else {
    drop(ctl);
  }
  EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, OwnDescriptors,
                         Values(OwnCase{"Pipe", false}, OwnCase{"Terminal", true}), named<OwnCase>);

// An idle tovlek sleeps in its wait, never in a read that blocks, over each
// way it reads: a pipe with RWF_NOWAIT, a socket, a terminal opened again.
// /proc/PID/syscall shows the call it sleeps in.
struct IdleCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);
  bool terminal = false;  // typed on, so that its echo says it was taken in
};

class Idle : public Tovlek, public ::testing::WithParamInterface<IdleCase> {};

// ppoll as the binary under test makes it: on x86_64, an i686 build runs
// natively and makes i386's calls (ppoll, or its 64-bit-time form).
bool is_wait(long call) {
#if defined(__x86_64__)
  if (call == 309 || call == 414) return true;
#endif
#ifdef SYS_ppoll
  if (call == SYS_ppoll) return true;
#endif
  return false;
}

TEST_P(Idle, TovlekSleepsInItsWaitNotInARead) {
  int ctl;
  int in = GetParam().make(*this, ctl);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(GetParam().terminal ? type(ctl, "data\n") : write(ctl, "data\n", 5) == 5);
  ASSERT_TRUE(await_drained(in));
  auto deadline = bound_from_now();
  long call = sleeping_in(p.pid);
  while (!(is_wait(call) && state_of(p.pid) == 'S') && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    call = sleeping_in(p.pid);
  }
  if (!is_wait(call)) missed();
  EXPECT_TRUE(is_wait(call)) << "idle in call " << call;
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Idle,
                         Values(IdleCase{"Pipe", [](Tovlek& t, int& ctl) { return t.open_pipe(ctl); }},
                                IdleCase{"Socket", [](Tovlek& t, int& ctl) { return t.open_socket(ctl); }},
                                IdleCase{"Terminal",
                                         [](Tovlek& t, int& ctl) {
                                           termios tio{};
                                           return t.open_terminal(ctl, tio);
                                         },
                                         true}),
                         named<IdleCase>);

// --- exit statuses ----------------------------------------------------------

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

// --- standard input of every kind -------------------------------------------

// Written to tovlek's standard input; it must never show anywhere.
constexpr char kSentinel[] = "7q-input-sentinel-k2";

struct InputCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);     // the descriptor to use; ctl: our end, if any
  void (*end)(Tovlek& t, int ctl);      // what the controller does once the child is ready
  bool at_once;                         // input ends at once, maybe before the child is ready
};

class Input : public Tovlek, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Input, EndsInAHangUpWithTheFlagsAsFound) {
  const InputCase& c = GetParam();
  int ctl = -1;
  int in = c.make(*this, ctl);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND), 0);
  int found = status_flags(in);
  Proc& p = start({.args = with_probe({"catch", "report", "ready", "wait"}), .in = in});
  if (!c.at_once) {
    ASSERT_TRUE(p.await_line("ready"));
    c.end(*this, ctl);
  }
  EXPECT_EQ(p.wait(), 0);
  // The child was hung up: it took SIGHUP, or died of it before it could
  // catch it, when input ended at once.
  int child = reap_orphan();
  std::string out = p.all_out();
  if (c.at_once && child == killed_by(SIGHUP)) {
    EXPECT_EQ(out.find("hup"), std::string::npos) << out;
  } else {
    EXPECT_EQ(child, 0);
    EXPECT_NE(("\n" + out).find("\nhup\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find(kSentinel), std::string::npos) << out;
  EXPECT_EQ(p.all_err(), "");
  EXPECT_EQ(status_flags(in), found);
}

void feed_and_close(Tovlek& t, int ctl) {
  EXPECT_EQ(write(ctl, kSentinel, strlen(kSentinel)), static_cast<ssize_t>(strlen(kSentinel)));
  t.drop(ctl);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Input,
    Values(InputCase{"PipeClosedByController", [](Tovlek& t, int& ctl) { return t.open_pipe(ctl); },
                     feed_and_close, false},
           InputCase{"SocketShutDown", [](Tovlek& t, int& ctl) { return t.open_socket(ctl); },
                     [](Tovlek&, int ctl) {
                       EXPECT_EQ(write(ctl, kSentinel, strlen(kSentinel)),
                                 static_cast<ssize_t>(strlen(kSentinel)));
                       shutdown(ctl, SHUT_WR);
                     },
                     false},
           InputCase{"NullDevice", [](Tovlek& t, int&) { return t.open_file("/dev/null", O_RDONLY); },
                     nullptr, true},
           InputCase{"RegularFileWithData",
                     [](Tovlek& t, int&) {
                       std::string data;
                       while (data.size() < 100000) data += kSentinel;
                       return t.file_with(data);
                     },
                     nullptr, true}),
    named<InputCase>);

TEST_F(Tovlek, HangUpGoesToTheChildAloneNotItsProcessGroup) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { setpgid(0, 0); }});
  setpgid(p.pid, p.pid);
  // A bystander in tovlek's process group, which must hear nothing.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t group = p.pid;
  std::string path = probe();
  pid_t bystander = fork_helper([&] {
    setpgid(0, group);
    dup2(fds[1], 1);
    execl(path.c_str(), path.c_str(), "catch", "ready", "wait", nullptr);
  });
  close(fds[1]);
  Proc watch{bystander, keep(fds[0])};
  ASSERT_TRUE(watch.await_line("ready"));
  ASSERT_TRUE(p.await_line("ready"));
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  // Any SIGHUP sent to the group is pending before this SIGUSR1, and the
  // lower signal is taken first: the bystander says which it saw.
  kill(bystander, SIGUSR1);
  EXPECT_TRUE(watch.await_line("usr1")) << watch.outbuf;
  EXPECT_EQ(watch.outbuf.find("hup"), std::string::npos);
}

// --- the hang-up: SIGHUP, then SIGCONT ------------------------------------------

struct HangUpCase {
  const char* name;
  std::vector<std::string> actions;
  bool stopped;          // stopped by SIGSTOP before the end of input
  std::vector<int> seen;  // what its handlers see, in order, from tovlek; none: it ends on SIGHUP
};

class HangUp : public Tovlek, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUp, WakesAStoppedCommandAndIsSeenOnceByARunningOne) {
  const HangUpCase& c = GetParam();
  int writer;
  std::string log = temp_path("kills");
  Options o{.args = with_probe(c.actions), .in = open_pipe(writer)};
  if (interposable()) o.env = kill_log(log);
  Proc& p = start(o);
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  if (c.stopped) {
    kill(child, SIGSTOP);
    ASSERT_EQ(await_state(child, "T"), 'T');
  }
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  // tovlek has exited: its child is handed to us.
  if (c.seen.empty()) {
    ASSERT_TRUE(p.await_line("hup")) << p.outbuf;
    EXPECT_EQ(reap_orphan(), 0);
  } else {
    for (size_t i = 0; i < c.seen.size(); i++) {
      ASSERT_TRUE(p.await_line(trapped(c.seen[i], p.pid, static_cast<int>(i) + 1))) << p.outbuf;
    }
    kill(child, SIGKILL);
    EXPECT_EQ(reap_orphan(), killed_by(SIGKILL));
    std::string out = p.all_out();
    EXPECT_EQ(out.find("count=" + std::to_string(c.seen.size() + 1)), std::string::npos) << out;
  }
  if (interposable()) {
    EXPECT_EQ(read_file(log), sent(child, {SIGHUP, SIGCONT}));
  }
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, HangUp,
    Values(HangUpCase{"StoppedCommand", {"catch", "pid", "ready", "wait"}, true, {}},
           // The hang-up's SIGCONT is no secret: a command that handles
           // SIGCONT sees it, once, after the SIGHUP.
           HangUpCase{"RunningCommandThatHandlesSigcont",
                      {"trap", "cont", "pid", "ready", "wait"},
                      false,
                      {SIGHUP, SIGCONT}},
           HangUpCase{"RunningCommandThatDoesNot", {"trap", "pid", "ready", "wait"}, false, {SIGHUP}}),
    named<HangUpCase>);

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

// --- races closed by construction --------------------------------------------

struct RaceCase {
  const char* name;
  const char* mode;
  std::vector<std::string> actions;
  int want;
  Line err;
};

class Race : public Tovlek, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Race, ForcedInterleavingStillEndsRight) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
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
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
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

// --- endless input -------------------------------------------------------------

struct EndlessCase {
  const char* name;
  int (*make)(Tovlek& t);  // an input that never ends and never pauses
};

class Endless : public Tovlek, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(Endless, ChildEndIsRelayedWhileInputKeepsComing) {
  Proc& p = start({.args = with_probe({"sleep", "200", "exit", "5"}), .in = GetParam().make(*this)});
  EXPECT_EQ(p.wait(), 5);
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Endless,
                         Values(EndlessCase{"DevZero",
                                            [](Tovlek& t) { return t.open_file("/dev/zero", O_RDONLY); }},
                                EndlessCase{"FloodingWriter",
                                            [](Tovlek& t) {
                                              int writer;
                                              int in = t.open_pipe(writer);
                                              t.fork_helper([writer] {
                                                tovlek_support::flood(writer);
                                              });
                                              return in;
                                            }}),
                         named<EndlessCase>);

// --- execution failures are always failures ------------------------------------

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

// --- an input already non-blocking: nothing to add, nothing to put back --------
// (Every other kind of input has its flags checked in the Input table and in
// shared_input_test.)

// tovlek never writes the flags of such an input, so a change that another
// holder makes while it runs (O_APPEND taken off here) stands after its end;
// a tovlek that put back the flags it found would undo it.
TEST_F(Tovlek, AnInputAlreadyNonBlockingIsLeftAsItIs) {
  int writer;
  int in = open_pipe(writer);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND | O_NONBLOCK), 0);
  int found = status_flags(in);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = in});
  ASSERT_TRUE(p.await_line("ready"));
  EXPECT_EQ(status_flags(in), found);
  ASSERT_EQ(fcntl(in, F_SETFL, found & ~O_APPEND), 0);
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  EXPECT_EQ(status_flags(in), found & ~O_APPEND);
}

}  // namespace
}  // namespace tovlek_test
