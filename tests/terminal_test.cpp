// A terminal as standard input or as tovlek's session's: its end of file,
// a pty master whose terminal side closes, its hang-up, and its own signals
// reaching the command, with tovlek run as a shell's job.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- a terminal's end ------------------------------------------------------------------

TEST_F(Tovlek, TerminalEndOfFileHangsUpAndTheTerminalIsLeftAsFound) {
  int master;
  termios before{};
  int slave = open_terminal(master, before);
  int flags = status_flags(slave);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = slave});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_TRUE(type(master, "typed\n"));
  ASSERT_TRUE(await_drained(slave)) << "the line was not read";
  // Asleep in its wait once the line is read: it watches on.
  EXPECT_TRUE(is_wait(await_asleep_in_wait(p.pid))) << "a line is no end of input";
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

// Opened afresh, a pty master would be a new pty: it is read as it is, and
// its terminal side closing (EIO) is the end of input.
TEST_F(Tovlek, PtyMasterWhoseTerminalSideClosesIsTheEndOfInput) {
  int master = keep(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  int found = status_flags(master);
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}), .in = master});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(write(slave, "data\n", 5), 5);
  // The fallback is taken once data has come; then it is read.
  ASSERT_TRUE(await_flags(master, found | O_NONBLOCK)) << "not on the fallback";
  ASSERT_TRUE(await_drained(master)) << "what the terminal side wrote was not read";
  close(slave);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(status_flags(master), found);
  EXPECT_EQ(p.all_err(), "");
}

// tovlek leads a session whose terminal is not its standard input (as under
// `ssh -t host exec tovlek ...`): the kernel sends the terminal's hang-up to
// it alone, and it goes on to the command.
TEST_F(Tovlek, TheHangUpOfTheTerminalOfItsSessionReachesTheCommand) {
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  std::string name = ttyname(terminal);
  int writer;
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [name] {
                     // Opened by a session leader with no terminal, it becomes ours.
                     if (setsid() == -1) _exit(kCannotStart);
                     int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
                     if (fd == -1 || tcgetpgrp(fd) != getpid()) _exit(kCannotStart);
                   }});
  ASSERT_TRUE(p.await_line("ready")) << p.all_err();
  drop(master);  // the terminal hangs up
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

// --- a terminal's own signals: tovlek runs as a shell's foreground job -----------------

enum class Then { Release, Nothing, EndOfFile, Quit };

struct InterruptCase {
  const char* name;
  std::vector<std::string> actions;
  bool traps;             // the command traps SIGINT
  bool from_tovlek;       // ... and gets it from tovlek, not from the kernel
  Then then;              // what the test does next
  int want;
  std::vector<int> kills;  // what tovlek sends the child
};

struct ProcCase {
  const char* name;
  bool hidden;  // /proc hidden: the terminal is read on the fallback
};

class TerminalSignal : public Tovlek,
                       public ::testing::WithParamInterface<std::tuple<InterruptCase, ProcCase>> {
 protected:
  int slave = -1;
  int found = 0;
  pid_t tovlek = 0;
  pid_t child = 0;

  // Runs the case to tovlek's end, as a shell's foreground job on a new
  // terminal; `env` is added to tovlek's. Null where it could not be run
  // (skipped, or failed).
  Proc* play(std::vector<std::string> env) {
    const auto& [c, proc] = GetParam();
    bool hidden = proc.hidden;
    int master;
    termios tio{};
    slave = open_terminal(master, tio);
    EXPECT_TRUE(tio.c_lflag & ISIG);
    found = status_flags(slave);
    Options o{.args = with_probe(c.actions), .in = slave, .env = std::move(env)};
    if (hidden) o.setup = hide_proc;
    Proc& p = start_job(*this, o, Job::Foreground);
    if (!await_ready(p)) return nullptr;
    tovlek = std::stoi(p.field("tovlek"));
    child = std::stoi(p.field("pid"));
    // Data first, so that tovlek has chosen its way of reading.
    if (!type(master, "data\n") || !await_drained(slave)) return nullptr;
    EXPECT_TRUE(await_flags(slave, hidden ? found | O_NONBLOCK : found));
    char intr = static_cast<char>(tio.c_cc[VINTR]);
    EXPECT_EQ(write(master, &intr, 1), 1);
    if (c.traps && !p.await_line(trapped(SIGINT, c.from_tovlek ? tovlek : 0, 1))) return nullptr;
    if (c.then == Then::Release) {
      // The command pauses before its end: tovlek still watches it meanwhile.
      EXPECT_TRUE(running(tovlek));
      kill(child, SIGUSR2);
    } else if (c.then == Then::EndOfFile) {
      char eof = static_cast<char>(tio.c_cc[VEOF]);
      EXPECT_EQ(write(master, &eof, 1), 1);
      if (!p.await_line("hup")) return nullptr;
    } else if (c.then == Then::Quit) {
      char quit = static_cast<char>(tio.c_cc[VQUIT]);
      EXPECT_EQ(write(master, &quit, 1), 1);
      if (!p.await_line(trapped(SIGQUIT, 0, 2))) return nullptr;
    }
    EXPECT_EQ(p.wait(), c.want);
    return &p;
  }
};

TEST_P(TerminalSignal, ReachesTheCommandOnceAndTovlekEndsAsItDoes) {
  const InterruptCase& c = std::get<0>(GetParam());
  Proc* run = play({});
  if (!run) {
    EXPECT_TRUE(IsSkipped() || HasFailure()) << "the case did not run";
    return;
  }
  Proc& p = *run;
  std::string out = p.all_out();
  EXPECT_EQ(out.find(trapped(SIGINT, tovlek, 2)), std::string::npos) << out;
  EXPECT_EQ(out.find(trapped(SIGINT, 0, 2)), std::string::npos) << out;
  if (c.want == killed_by(SIGINT)) {
    // tovlek died of the signal only once it had reaped its child: none
    // was left for us, its subreaper.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  }
  EXPECT_EQ(status_flags(slave), found);
  EXPECT_EQ(p.all_err(), "");
}

// What tovlek sent the command, as the preload logs it (the dynamic build):
// what the terminal's signal could not bring it, and nothing else.
TEST_P(TerminalSignal, TovlekSendsTheCommandOnlyWhatTheKernelCouldNot) {
  std::string log = temp_path("kills");
  if (!play(kill_log(log))) {
    EXPECT_TRUE(IsSkipped() || HasFailure()) << "the case did not run";
    return;
  }
  EXPECT_EQ(read_file(log), sent(child, std::get<0>(GetParam()).kills));
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, TerminalSignal,
    Combine(Values(
                // The kernel's SIGINT reached it in tovlek's group: tovlek
                // sends nothing, and relays the status it ends with.
                InterruptCase{"TrappedThenExit5",
                              {"pid", "trap", "ready", "until", "2", "exit", "5"},
                              true, false, Then::Release, 5, {}},
                // It dies of the kernel's SIGINT, and so does tovlek, after it.
                InterruptCase{"AtTheDefault", {"pid", "ready", "wait"}, false, false,
                              Then::Nothing, killed_by(SIGINT), {}},
                // Out of the terminal's foreground group only tovlek can reach it.
                InterruptCase{"InAProcessGroupOfItsOwn",
                              {"setpgid", "pid", "trap", "ready", "await", "exit", "5"},
                              true, true, Then::Nothing, 5, {SIGINT}},
                // Survived, the interrupt leaves tovlek watching: the end of
                // file still hangs up.
                InterruptCase{"TrappedThenTheEndOfFile", {"catch", "pid", "trap", "ready", "wait"},
                              true, false, Then::EndOfFile, 0, {SIGHUP, SIGCONT}},
                // A second signal from the terminal does not make tovlek
                // forget the first: the command dies of the first one later,
                // and so does tovlek.
                InterruptCase{"TrappedTwiceThenDiesOfTheFirst",
                              {"pid", "trap", "ready", "until", "2", "signal", "2"},
                              true, false, Then::Quit, killed_by(SIGINT), {}}),
            Values(ProcCase{"", false}, ProcCase{"WithoutProc", true})),
    (named<InterruptCase, ProcCase>));

// The interrupt comes while tovlek reads its input, and the command's end
// with it: the signal, which the kernel sent tovlek first, must be looked
// at before that end, or tovlek relays 130 instead of dying of it.
TEST_F(Tovlek, AnInterruptThatComesWhileInputIsReadIsSeenBeforeTheCommandsEnd) {
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  std::string mark = temp_path("mark");
  Proc& p = start_job(*this,
                      {.args = with_probe({"pid", "ready", "wait"}), .in = slave, .env = preloaded("ininput", mark)},
                      Job::Foreground);
  if (!await_ready(p)) return;
  ASSERT_TRUE(type(master, "data\n"));
  ASSERT_TRUE(await_file(mark)) << "the input's wake-up was not held";
  char intr = static_cast<char>(tio.c_cc[VINTR]);
  ASSERT_EQ(write(master, &intr, 1), 1);
  EXPECT_EQ(p.wait(), killed_by(SIGINT));
  EXPECT_EQ(p.all_err(), "");
}

// --- the terminal's stop and quit keys -------------------------------------------------

// Ctrl-Z under a job-control shell: the command and tovlek both stop, the
// shell sees tovlek stopped, and continuing the job continues both; the
// tie holds throughout.
TEST_F(Tovlek, TheStopKeyStopsBothAndContinuingTheJobContinuesBoth) {
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  Proc& p = start_job(*this, {.args = with_probe({"catch", "pid", "ready", "wait"}), .in = terminal},
                      Job::Shell);
  if (!await_ready(p)) return;
  pid_t tovlek = std::stoi(p.field("tovlek"));
  pid_t child = std::stoi(p.field("pid"));
  char susp = static_cast<char>(tio.c_cc[VSUSP]);
  ASSERT_EQ(write(master, &susp, 1), 1);
  ASSERT_TRUE(p.await_field("stopped")) << p.outbuf;
  EXPECT_EQ(state_of(tovlek), 'T');
  EXPECT_EQ(await_state(child, "T"), 'T');
  ASSERT_EQ(kill(p.pid, SIGUSR1), 0);  // the shell's fg
  EXPECT_NE(await_state(child, "SR"), 0);
  EXPECT_NE(await_state(tovlek, "SR"), 0);
  char eof = static_cast<char>(tio.c_cc[VEOF]);
  ASSERT_EQ(write(master, &eof, 1), 1);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
}

// A command in a process group of its own does not get the stop key from
// the kernel: tovlek passes it on, and the shell's fg, which continues
// tovlek's group, continues the command through tovlek.
TEST_F(Tovlek, TheStopKeyReachesACommandInAProcessGroupOfItsOwn) {
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  Proc& p = start_job(*this, {.args = with_probe({"setpgid", "catch", "pid", "ready", "wait"}), .in = terminal},
                      Job::Shell);
  if (!await_ready(p)) return;
  pid_t child = std::stoi(p.field("pid"));
  char susp = static_cast<char>(tio.c_cc[VSUSP]);
  ASSERT_EQ(write(master, &susp, 1), 1);
  ASSERT_TRUE(p.await_field("stopped")) << p.outbuf;
  EXPECT_EQ(await_state(child, "T"), 'T');
  ASSERT_EQ(kill(p.pid, SIGUSR1), 0);  // the shell's fg
  EXPECT_NE(await_state(child, "SR"), 0);
  char eof = static_cast<char>(tio.c_cc[VEOF]);
  ASSERT_EQ(write(master, &eof, 1), 1);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
}

// Ctrl-\ with core dumps on: the command at its default dumps core, and
// tovlek, which dies of the same signal after it, leaves no core of its
// own in its place.
TEST_F(Tovlek, TheQuitKeyLeavesTheCommandsCoreNotTovleks) {
  std::string dir = temp_path("cores");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  Proc& p = start_job(*this,
                      {.args = with_probe({"pid", "ready", "wait"}),
                       .in = terminal,
                       .setup =
                           [] {
                             rlimit core{RLIM_INFINITY, RLIM_INFINITY};
                             setrlimit(RLIMIT_CORE, &core);
                           },
                       .cwd = dir},
                      Job::Foreground);
  if (!await_ready(p)) return;
  pid_t tovlek = std::stoi(p.field("tovlek"));
  pid_t child = std::stoi(p.field("pid"));
  char quit = static_cast<char>(tio.c_cc[VQUIT]);
  ASSERT_EQ(write(master, &quit, 1), 1);
  EXPECT_EQ(p.wait(), killed_by(SIGQUIT));
  std::string cores = core_files(dir);
  // Named "core" or "core.PID" by the system's pattern; none is tovlek's.
  EXPECT_EQ(cores.find(std::to_string(tovlek)), std::string::npos) << cores;
  if (cores == "core ") {
    // One file for both: it must be the command's, whose process name (its
    // prpsinfo note's 16-byte field, then the command line) it names.
    std::string name = probe().substr(probe().rfind('/') + 1);
    name.resize(16, '\0');
    EXPECT_NE(read_file(dir + "/core").find(name + "/"), std::string::npos)
        << "the core file is not the command's";
  }
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the command was not reaped by tovlek";
}

// --- a terminal shared with its command ------------------------------------------------

// A command that reads the terminal itself, as a password prompt does, wins
// much of what is typed, and each line it wins wakes tovlek with nothing to
// read: signals still reach the command at once, and its end is relayed.
TEST_F(Tovlek, ACommandThatReadsTheTerminalTooStillGetsEverySignal) {
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  Proc& p = start_job(*this, {.args = with_probe({"pid", "trap", "ready", "tty"}), .in = slave}, Job::Foreground);
  if (!await_ready(p)) return;
  pid_t tovlek = std::stoi(p.field("tovlek"));
  pid_t child = std::stoi(p.field("pid"));
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(type(master, "line\n"));
    ASSERT_TRUE(await_drained(slave));
  }
  ASSERT_EQ(kill(tovlek, SIGTERM), 0);
  EXPECT_TRUE(p.await_line(trapped(SIGTERM, tovlek, 1))) << p.outbuf;
  kill(child, SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

// A resized terminal sends SIGWINCH to its foreground group, the command
// and tovlek alike: the command has it from the kernel, and tovlek, which
// is not ended by it, watches on.
TEST_F(Tovlek, AResizedTerminalsWindowChangeEndsNothing) {
  int master;
  termios tio{};
  int terminal = open_terminal(master, tio);
  Proc& p = start_job(*this,
                      {.args = with_probe({"catch", "pid", "trapsig", std::to_string(SIGWINCH), "ready", "wait"}),
                       .in = terminal},
                      Job::Foreground);
  if (!await_ready(p)) return;
  winsize size{};
  ASSERT_EQ(ioctl(master, TIOCGWINSZ, &size), 0);
  size.ws_row = static_cast<unsigned short>(size.ws_row + 7);
  size.ws_col = static_cast<unsigned short>(size.ws_col + 7);
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(p.await_line(trapped(SIGWINCH, 0, 1))) << p.outbuf;
  char eof = static_cast<char>(tio.c_cc[VEOF]);
  ASSERT_EQ(write(master, &eof, 1), 1);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}
}  // namespace
}  // namespace tovlek_test
