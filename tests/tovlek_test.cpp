// Black-box tests: build/tovlek runs as a process, with the probe as its child.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

TEST_F(Tovlek, ArgumentsReachTheCommandVerbatim) {
  // A path that is not in canonical form, and arguments that look like options.
  std::string path = std::string(PROBE_DIR) + "/./tovlek-probe";
  int writer;
  Proc& p = start({.args = {path, "report", "exit", "0", "--", "-x", "--help", "", "a  b", "-"},
                   .in = open_pipe(writer)});
  ASSERT_EQ(p.wait(), 0);
  p.all_out();
  EXPECT_EQ(p.field("argc"), "10");
  const char* want[] = {"", "report", "exit", "0", "--", "-x", "--help", "", "a  b", "-"};
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(p.field("argv[" + std::to_string(i) + "]"), i == 0 ? path : want[i]) << i;
  }
  EXPECT_EQ(p.all_err(), "");
}

TEST_F(Tovlek, ACommandAloneGetsOnlyItsPath) {
  int writer;
  Proc& p = start({.args = {probe()}, .in = open_pipe(writer)});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.all_out(), "");
  EXPECT_EQ(p.all_err(), "");
}

TEST_F(Tovlek, BareNameIsTakenRelativeToTheWorkingDirectory) {
  int writer;
  Proc& p = start({.args = {"tovlek-probe", "report", "exit", "4"},
                   .in = open_pipe(writer),
                   .cwd = PROBE_DIR});
  EXPECT_EQ(p.wait(), 4);
  EXPECT_EQ(p.all_err(), "");
  p.all_out();
  EXPECT_EQ(p.field("argv[0]"), "tovlek-probe");
}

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

enum class Hup { Yes, Maybe, No };

struct InputCase {
  const char* name;
  int (*make)(Tovlek& t, int& ctl);  // the descriptor to use; ctl: our end, if any
  void (*end)(int ctl);              // what the controller does once the child is ready
  int want;
  Line err;
  Hup hup;
};

class Input : public Tovlek, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Input, EndsAsItShould) {
  const InputCase& c = GetParam();
  int ctl = -1;
  int in = c.make(*this, ctl);
  Proc& p = start({.args = with_probe({"catch", "report", "ready", "wait"}), .in = in});
  pid_t child = -1;
  if (c.hup != Hup::Maybe) {
    // Input that ends at once may hang the child up before it could report.
    ASSERT_TRUE(p.await_line("ready"));
    child = std::stoi(p.field("pid"));
  }
  if (c.end) c.end(ctl);
  EXPECT_EQ(p.wait(), c.want);
  if (c.hup == Hup::No) {
    // The child was sent nothing and runs on.
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    kill(child, SIGUSR1);
    EXPECT_TRUE(p.await_line("usr1"));
  }
  EXPECT_EQ(p.all_err(), expected(c.err));
  std::string out = p.all_out();
  if (c.hup == Hup::Yes) {
    EXPECT_NE(out.find("\nhup\n"), std::string::npos) << out;
  }
  // What came in on standard input never shows anywhere.
  EXPECT_EQ(out.find('L'), std::string::npos);
  EXPECT_EQ(out.find("data"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Input,
    Values(InputCase{"PipeClosedByController", [](Tovlek& t, int& ctl) { return t.open_pipe(ctl); },
                     [](int ctl) {
                       EXPECT_EQ(write(ctl, "data", 4), 4);
                       close(ctl);
                     },
                     0, {}, Hup::Yes},
           InputCase{"SocketShutDown", [](Tovlek& t, int& ctl) { return t.open_socket(ctl); },
                     [](int ctl) {
                       EXPECT_EQ(write(ctl, "data", 4), 4);
                       shutdown(ctl, SHUT_WR);
                     },
                     0, {}, Hup::Yes},
           InputCase{"NullDevice", [](Tovlek& t, int&) { return t.open_file("/dev/null", O_RDONLY); },
                     nullptr, 0, {}, Hup::Maybe},
           InputCase{"RegularFileWithData",
                     [](Tovlek& t, int&) { return t.file_with(std::string(100000, 'L')); }, nullptr,
                     0, {}, Hup::Maybe},
           InputCase{"Directory",
                     [](Tovlek& t, int&) { return t.open_file("/", O_RDONLY | O_DIRECTORY); },
                     nullptr, 1, {"read", EISDIR}, Hup::No},
           InputCase{"WriteOnly", [](Tovlek& t, int&) { return t.open_file("/dev/null", O_WRONLY); },
                     nullptr, 1, {"read", EBADF}, Hup::No},
           InputCase{"Closed", [](Tovlek&, int&) { return -1; }, nullptr, 1,
                     {"fcntl", EBADF}, Hup::No}),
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
  close(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup"));
  // Any SIGHUP sent to the group is pending before this SIGUSR1, and the
  // lower signal is taken first: the bystander says which it saw.
  kill(bystander, SIGUSR1);
  EXPECT_TRUE(watch.await_line("usr1")) << watch.outbuf;
  EXPECT_EQ(watch.outbuf.find("hup"), std::string::npos);
}

// --- signal state inherited by tovlek ---------------------------------------

struct SignalCase {
  const char* name;
  void (*setup)();
  std::string blocked;  // the child's mask: the one tovlek was started with
  std::string ignored;  // the ignored signals the child must find among its own
};

class SignalState : public Tovlek, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalState, ChildEndIsSeenAndTheChildGetsTheStateWeGot) {
  const SignalCase& c = GetParam();
  int writer;
  Proc& p = start({.args = with_probe({"report", "sleep", "100", "exit", "3"}),
                   .in = open_pipe(writer),
                   .setup = c.setup});
  EXPECT_EQ(p.wait(), 3);
  p.all_out();
  EXPECT_EQ(p.field("SigBlk"), c.blocked);
  unsigned long long want = std::stoull(c.ignored, nullptr, 16);
  EXPECT_EQ(std::stoull(p.field("SigIgn"), nullptr, 16) & want, want) << p.field("SigIgn");
}

void block(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, SignalState,
    Values(SignalCase{"Default", [] {}, mask_hex({}), mask_hex({})},
           SignalCase{"SigchldBlocked", [] { block({SIGCHLD, SIGUSR2}); },
                      mask_hex({SIGCHLD, SIGUSR2}), mask_hex({})},
           SignalCase{"SigchldIgnored", [] { signal(SIGCHLD, SIG_IGN); }, mask_hex({}),
                      mask_hex({})},
           SignalCase{"OthersIgnored",
                      [] {
                        signal(SIGHUP, SIG_IGN);
                        signal(SIGUSR1, SIG_IGN);
                      },
                      mask_hex({}), mask_hex({SIGHUP, SIGUSR1})}),
    named<SignalCase>);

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
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB,
                           std::string("PRELOAD_MODE=") + c.mode, "PRELOAD_MARK=" + mark,
                           "ASAN_OPTIONS=verify_asan_link_order=0"}});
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
                                                static char chunk[65536];
                                                while (write(writer, chunk, sizeof chunk) > 0) {
                                                }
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
  int err;  // the errno of the "tovlek execv" line
};

class ExecFailure : public Tovlek, public ::testing::WithParamInterface<ExecCase> {};

// Whatever standard input holds, the failure is reported once, the status is
// 1, and the flags of the input we share are not touched.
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
  EXPECT_EQ(p.all_err(), failure("execv", c.err));
  EXPECT_EQ(p.all_out(), "");
  if (in >= 0) {
    EXPECT_EQ(status_flags(in), found);
  }
}

std::string missing(Tovlek& /*t*/) { return "./missing"; }

INSTANTIATE_TEST_SUITE_P(
    Tovlek, ExecFailure,
    Values(ExecCase{"MissingWithOpenPipe", missing, In::Pipe, ENOENT},
           ExecCase{"MissingAtEndOfInput", missing, In::Null, ENOENT},
           ExecCase{"MissingWithInputClosed", missing, In::Closed, ENOENT},
           // A bare name is a path relative to "/", never looked up on PATH.
           ExecCase{"NotSearchedOnPath", [](Tovlek&) -> std::string { return "tovlek-probe"; },
                    In::Pipe, ENOENT},
           ExecCase{"Directory", [](Tovlek& t) { return t.temp_path(""); }, In::Null, EACCES},
           ExecCase{"NoExecutePermission",
                    [](Tovlek& t) { return t.write_file("plain", "#!/bin/sh\nexit 0\n", 0644); },
                    In::Pipe, EACCES},
           ExecCase{"NoValidFormat",
                    [](Tovlek& t) { return t.write_file("garbage", "\x01\x02\x03 not a program\n", 0755); },
                    In::Pipe, ENOEXEC},
           ExecCase{"SymlinkLoop",
                    [](Tovlek& t) {
                      std::string a = t.temp_path("loop-a");
                      std::string b = t.temp_path("loop-b");
                      EXPECT_EQ(symlink(b.c_str(), a.c_str()), 0);
                      EXPECT_EQ(symlink(a.c_str(), b.c_str()), 0);
                      return a;
                    },
                    In::Pipe, ELOOP},
           ExecCase{"ThroughANonDirectory",
                    [](Tovlek& t) { return t.write_file("file", "", 0644) + "/command"; }, In::Pipe,
                    ENOTDIR},
           ExecCase{"NameTooLong", [](Tovlek& t) { return t.temp_path("") + std::string(300, 'n'); },
                    In::Pipe, ENAMETOOLONG}),
    named<ExecCase>);

// --- files, and an input already non-blocking: flags left as found -------------

enum class Shared { Pipe, FileAtEnd, Directory };
enum class Ending { HangUp, Relay, ByItself };

struct FlagsCase {
  const char* name;
  Shared input;       // a pipe, a file that ends at once, a directory (a read error)
  bool nonblocking;   // already non-blocking when tovlek starts
  Ending ending;      // how the run is ended
  int want;
};

class Flags : public Tovlek, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(Flags, AreKeptWhileRunningAndRestoredOnExit) {
  const FlagsCase& c = GetParam();
  int writer = -1;
  int in = c.input == Shared::Pipe        ? open_pipe(writer)
           : c.input == Shared::FileAtEnd ? file_with("data")
                                          : open_file("/", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) | O_APPEND | (c.nonblocking ? O_NONBLOCK : 0)), 0);
  int found = status_flags(in);
  ASSERT_TRUE(found & O_APPEND);
  Proc& p = start({.args = with_probe({"report", "catch", "ready", "wait"}), .in = in});
  if (c.input == Shared::Pipe) {
    ASSERT_TRUE(p.await_line("ready"));
    // Already non-blocking, so nothing to add and nothing to put back. The
    // ways tovlek reads every other kind of input are in shared_input_test.
    EXPECT_EQ(status_flags(in), found);
  }
  if (c.ending == Ending::HangUp) close(writer);
  if (c.ending == Ending::Relay) kill(std::stoi(p.field("pid")), SIGUSR1);
  EXPECT_EQ(p.wait(), c.want);
  EXPECT_EQ(status_flags(in), found);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Flags,
    Values(FlagsCase{"AppendFileAtEnd", Shared::FileAtEnd, false, Ending::ByItself, 0},
           FlagsCase{"ReadError", Shared::Directory, false, Ending::ByItself, 1},
           FlagsCase{"AlreadyNonBlocking", Shared::Pipe, true, Ending::HangUp, 0}),
    named<FlagsCase>);

}  // namespace
}  // namespace tovlek_test
