// Runs build/tovlek as a real process with descriptors and signal state set
// up by the test, and reads what it and its child (the probe) write.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <termios.h>

#include "support.h"

namespace tovlek_test {

using Clock = std::chrono::steady_clock;

// Every wait of the suite is bounded by this; a hang fails instead of blocking.
constexpr std::chrono::seconds kBound{20};
// The deadline of a wait that starts now: kBound from now, or now itself once
// a wait of this case has missed its deadline, so that a case that fails ends
// at its first missed deadline instead of waiting out every later one.
Clock::time_point bound_from_now();
// Records that a wait of this case missed its deadline (a failure).
void missed();

inline std::string probe() { return PROBE_BIN; }

// The binary under test: TOVLEK_UNDER_TEST when set (ctest runs the suite
// once for the static and once for the dynamic build), else the build's own.
std::string tovlek_bin();
// True when that binary is dynamic, so that LD_PRELOAD can interpose it.
bool interposable();
// True when it is a 64-bit binary: what it passes on of a sigqueue value
// is a pointer's width of its own.
bool wide_words();

// How the binary under test runs. A build for another architecture names
// its emulator in TOVLEK_EMULATOR (qemu-user); the kernel may run the
// binary through it by itself (binfmt_misc), or the harness puts the
// emulator before it (TOVLEK_EMULATION=explicit insists on that), or the
// kernel may run the binary natively after all (i686 on x86_64).
enum class Emulation { None, Binfmt, Explicit };
Emulation emulation();
inline bool emulated() { return emulation() != Emulation::None; }
// What emulation() found, in words.
std::string emulation_said();
// Where the named case ("Suite.Name") cannot hold in this environment,
// which environment and why (tests/skips.cpp); else "". Such a case skips
// there, saying so, and runs everywhere else.
std::string skip_here(const std::string& test);
// The line tovlek writes when `call` fails with `err`: "tovlek CALL: TEXT\n",
// TEXT being the description that the C library of the binary under test
// gives (musl's and glibc's differ), asked of a helper built with it.
std::string failure(const char* call, int err);

// A table's expected standard error: the failure line of `call` with `err`,
// or nothing at all where no call is named.
struct Line {
  const char* call = nullptr;
  int err = 0;
};
inline std::string expected(const Line& l) { return l.call ? failure(l.call, l.err) : ""; }

struct Options {
  std::vector<std::string> args;           // argv after "tovlek"
  int in = -1;                             // becomes descriptor 0; -1 leaves it closed
  std::vector<std::string> env;            // NAME=value, added to ours
  std::function<void()> setup;             // runs in the new process just before exec
  std::string cwd;                         // working directory, if not ours
};

// Outcome of a process: its exit status, or minus the signal that ended it.
constexpr int kTimedOut = -1000;
// The statuses of a run whose set-up failed before tovlek could start.
using tovlek_support::kCannotStart;
using tovlek_support::kNoFilter;
using tovlek_support::kNoNamespace;
using tovlek_support::kNoPidNamespace;
using tovlek_support::kNoSession;
using tovlek_support::kNoWorkingDirectory;
constexpr int killed_by(int sig) { return -sig; }

struct Proc {
  pid_t pid = -1;
  int out = -1;  // its standard output (and the probe's, which inherits it)
  int err = -1;
  std::string outbuf;
  std::string errbuf;
  std::string vglog;  // valgrind's log of this run, when run under valgrind
  pid_t vgpid = 0;    // the pid that log names, where not `pid` (a job's tovlek)

  // Reads standard output until a line equal to `want` has arrived.
  bool await_line(const std::string& want);
  // Reads standard output until a whole "key=value" line has arrived.
  bool await_field(const std::string& key);
  // The value of the probe's "key=value" line, or "(missing)".
  std::string field(const std::string& key) const;
  // Waits for the process to end; past the bound, a failure and kTimedOut
  // (after killing it).
  int wait() const;
  // Everything written to standard output or error, up to end of file; past
  // the bound, a failure that names the stream.
  std::string all_out();
  std::string all_err();
};

// The fixture. Its helpers are public so that the rows of a table of cases
// can call them.
class Tovlek : public ::testing::Test {
 public:
  Proc& start(const Options& o);
  // A forked copy of the test that runs `body` and exits. Every process the
  // test started, and every one handed back to us, is killed at teardown.
  static pid_t fork_helper(const std::function<void()>& body);
  int keep(int fd);   // closed at teardown
  void drop(int fd);  // closed now, and not again at teardown
  // The status of a command that its supervisor left behind (we are a
  // subreaper, so it is handed to us) once it ends; past the bound, a
  // failure and kTimedOut.
  int reap_orphan();
  // Waits for the probe's "ready", or another `line` of the command's. Where
  // the run ended instead because what it was to be started in cannot be
  // made here (no mount or PID namespace, no seccomp filter, no session),
  // the test is skipped, saying so; any other end fails it.
  // False in both cases: the test returns.
  static bool await_ready(Proc& p, const std::string& line = "ready");

  // Standard input kinds. Each returns the descriptor to pass as `in`;
  // `ctl` receives the controller's end.
  int open_pipe(int& ctl);
  int open_socket(int& ctl);
  int open_file(const char* path, int flags);
  // A pseudo-terminal: returns its terminal end, with `ctl` its other end
  // and `tio` the terminal's settings.
  int open_terminal(int& ctl, termios& tio);
  int file_with(const std::string& data);
  // A named FIFO at a scratch path, opened for reading before any writer
  // (as a shell's `<fifo &` does): non-blocking to open without waiting,
  // then made blocking unless `nonblocking`. `path` receives its path.
  int open_fifo(const char* name, std::string& path, bool nonblocking = false);
  // A path in the test's own scratch directory, removed at teardown.
  std::string temp_path(const char* name);
  // Writes `text` to a new scratch file with mode `mode`; returns its path.
  std::string write_file(const char* name, const std::string& text, mode_t mode);

 protected:
  // Skips a case that fails only under emulation, saying why.
  void SetUp() override;
  void TearDown() override;

 private:
  std::deque<Proc> procs_;
  std::vector<int> fds_;
  std::string tmpdir_;
};

// Under valgrind (TOVLEK_VALGRIND set) valgrind writes its log to this
// descriptor, which every process of the run inherits.
constexpr int kValgrindLogFd = 1000;
bool under_valgrind();

// Reaps `pid`, a child of ours, once it ends; past the bound, a failure and
// kTimedOut (after killing it).
int await_exit(pid_t pid);

#ifdef TOVLEK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Sandboxes, in the new process before exec (tests/sandbox.cpp). A mount
// namespace of its own in which /proc is empty, so that no file can be opened
// afresh through it; else it exits kNoNamespace.
void hide_proc();
// A seccomp filter, inherited by tovlek and by its child, under which preadv2
// fails with `preadv2_err`; unless `open_err` is 0, every open whose flags
// include O_NOCTTY (tovlek's reopen; not the loader's or the probe's) fails
// with that; and unless `setfl_err` is 0, every fcntl F_SETFL (F_GETFL and
// the rest still work) fails with that; else it exits kNoFilter.
void refuse(int preadv2_err, int open_err, int setfl_err = 0);
// A seccomp filter under which each call named (by its number here, and on
// x86_64 by its i386 number too, for the i686 build; 0 for none) fails with
// its errno; else it exits kNoFilter.
struct Answer {
  long native;
  long compat;
  int err;
};
void answer(const std::vector<Answer>& answers);
// ppoll's number here, for an Answer; i386 has a ppoll for 32-bit and one
// for 64-bit times (309 and 414).
#ifndef SYS_ppoll
constexpr long kPpoll = 0;  // only ppoll_time64 where time is 64-bit from the start
#else
constexpr long kPpoll = SYS_ppoll;
#endif
// False where no filter is written for this architecture.
bool seccomp_written();

// The environment that loads tests/preload.cpp into the dynamic tovlek in
// `mode`; its mark file is `mark`.
std::vector<std::string> preloaded(const std::string& mode, const std::string& mark);
// Signals merge: a child that got SIGINT from the kernel and from tovlek may
// see one. On the dynamic build, this preload mode logs every kill() tovlek
// makes to `path` instead, as sent() writes it.
inline std::vector<std::string> kill_log(const std::string& path) { return preloaded("killlog", path); }
// The log of `sigs` sent to `pid`, in order.
std::string sent(pid_t pid, const std::vector<int>& sigs);
// What the file at `path` holds; empty where there is none.
std::string read_file(const std::string& path);

// A terminal session, as a shell makes one.
// Shell: in the foreground, and on each stop of tovlek the leader says
// "stopped=SIG", waits for a SIGUSR1, then continues tovlek's group and
// gives it the terminal again, as `fg` does.
enum class Job { Foreground, Background, Shell };
// Starts tovlek as a job of a shell's session whose controlling terminal is
// `o.in`, in a process group of its own, after `o.setup`: the run's pid is
// the session leader's, which ends as tovlek did, and its first line is
// "tovlek=PID". A leader that cannot set the session up exits kNoSession.
Proc& start_job(Tovlek& t, Options o, Job job);
// The loopback address, port 0 (any).
sockaddr_in loopback();
// A TCP socket listening on loopback; `addr` receives its address.
int listening_tcp(Tovlek& t, sockaddr_in& addr);
// A TCP connection on loopback: returns the client's end, with `server`
// the accepted end.
int open_tcp(Tovlek& t, int& server);
// In a new process before its exec: becomes the unprivileged uid and gid
// 65534, with no supplementary groups; else it exits kCannotStart.
void become_nobody();
// Starts tovlek over `in` with a command it may not signal: tovlek runs as
// uid 65534, and its command, a set-user-ID copy of the probe, takes root
// as its real user ID (as sudo does), says "pid=N" and "ready", and waits.
// Returns the run once the probe is ready; where that cannot be made here
// (not root, no uid 65534, a nosuid mount) the case is skipped, saying
// why, and null is returned. The probe
// holds standard error open after tovlek's end: kill it by its pid.
Proc* start_unsignallable(Tovlek& t, int in);
// Types `text` on a terminal through `master`, and returns once the
// terminal has taken it in: its echo has come back. Only then does the
// terminal's queue show it, so that await_drained can tell it was read.
bool type(int master, const std::string& text);

// The state /proc shows for `pid` (R, S, T, Z...), or 0 once it is gone.
char state_of(pid_t pid);
// True while `pid` has not ended: /proc shows it, and not as a zombie.
inline bool running(pid_t pid) {
  char state = state_of(pid);
  return state != 0 && state != 'Z' && state != 'X';
}
// The CPU time `pid` has used so far, in clock ticks (user and system); -1
// once it has gone.
long cpu_ticks(pid_t pid);
// How often `pid` has gone to sleep so far, as /proc counts it; -1 once it
// has gone.
long voluntary_switches(pid_t pid);
// Waits until `pid` shows one of `states` in /proc (T: stopped, S: asleep,
// Z: ended); returns the one it showed, or 0 past the bound.
char await_state(pid_t pid, const char* states);
// The number of the system call that `pid` sleeps in, as /proc shows it; -1
// while it runs, or once it has gone.
long sleeping_in(pid_t pid);
// Whether `call` is the wait (ppoll) as the binary under test makes it: on
// x86_64, an i686 build runs natively and makes i386's calls (ppoll, or its
// 64-bit-time form).
bool is_wait(long call);
// Waits until `pid` is asleep in its wait, or has ended; returns the call it
// sleeps in (see is_wait), -1 once it has ended. Asleep there, tovlek has
// looked at all that has come so far, and found no reason to end.
long await_asleep_in_wait(pid_t pid);
// The children of `pid`, zombies included, as /proc lists them.
std::vector<pid_t> children_of(pid_t pid);
// The names of the core files in `dir`, each followed by a space.
std::string core_files(const std::string& dir);
// The hex form of a signal set, as /proc/PID/status prints it.
std::string mask_hex(std::initializer_list<int> sigs);
int status_flags(int fd);
bool await_flags(int fd, int flags);
// Until `fd` has nothing left to read (FIONREAD): what was fed was read.
bool await_drained(int fd);
// Until a file exists at `path`: a preload mode's mark.
bool await_file(const std::string& path);

// The probe's command line with these actions.
inline std::vector<std::string> with_probe(std::vector<std::string> actions) {
  actions.insert(actions.begin(), probe());
  return actions;
}

// The probe's line for a signal it trapped, the count-th it got.
inline std::string trapped(int sig, pid_t from, int count) {
  return "trapped=" + std::to_string(sig) + " from=" + std::to_string(from) +
         " count=" + std::to_string(count);
}

// Tables of cases: each case has a name, used for the test's name and, with
// PrintTo, for its printout. The cases live in each file's anonymous
// namespace, so each file brings PrintTo in with `using tovlek_test::PrintTo`
// for gtest's lookup to find it.
template <class Case>
std::string named(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// A case of two tables combined (Combine) is named by both of its names.
template <class First, class Second>
std::string named(const ::testing::TestParamInfo<std::tuple<First, Second>>& info) {
  return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

template <class Case>
  requires requires(Case c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace tovlek_test
