// Standard input that tovlek cannot watch, or stops being able to: a sandbox
// that refuses the calls it reads with, an input it cannot read at all, one
// whose read fails or blocks once the command runs, a pty master, and a
// terminal whose own signals reach the command. Either the command never
// starts, or it is hung up (SIGHUP, then SIGCONT, so that a stopped one
// wakes to take it) or has its status relayed; tovlek never leaves it
// running unwatched.
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// The statuses of a run whose seccomp filter, or whose terminal session,
// could not be set up.
constexpr int kNoFilter = 123;
constexpr int kNoSession = 124;

// Types `text` on a terminal through `master`, and returns once the
// terminal has taken it in: its echo has come back. Only then does the
// terminal's queue show it, so that await_drained can tell it was read.
bool type(int master, const std::string& text) {
  if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  std::string want = text.substr(0, text.find('\n'));
  std::string echo;
  auto deadline = Clock::now() + kBound;
  while (echo.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{master, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[256];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return false;
    echo.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// True while `pid` has not ended: /proc shows it, and not as a zombie.
bool running(pid_t pid) {
  char state = state_of(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// --- what tovlek sends, exactly -------------------------------------------------------

// Signals merge: a child that got SIGINT from the kernel and from tovlek may
// see one. On the dynamic build every kill() tovlek makes is logged instead.
std::vector<std::string> kill_log(const std::string& path) {
  return {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=killlog", "PRELOAD_MARK=" + path,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
  }
  return text;
}

// The log of `sigs` sent to `pid`, in order.
std::string sent(pid_t pid, const std::vector<int>& sigs) {
  std::string log;
  for (int sig : sigs) log += "kill " + std::to_string(pid) + " " + std::to_string(sig) + "\n";
  return log;
}

// --- a sandbox that refuses calls -----------------------------------------------------

// The numbers of the calls that the filter refuses, for one architecture
// that the kernel may run tovlek as: the harness's own, and on x86_64 also
// i386, which an x86_64 kernel runs itself (the i686 build).
struct Calls {
  uint32_t arch;  // 0: no filter written for this architecture
  uint32_t preadv2;
  uint32_t openat;
  uint32_t open;  // 0 where the architecture has no open
};

#ifdef SYS_open
constexpr uint32_t kOpen = SYS_open;
#else
constexpr uint32_t kOpen = 0;
#endif
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kArch = AUDIT_ARCH_RISCV64;
#else
constexpr uint32_t kArch = 0;
#endif
constexpr Calls kNative{kArch, SYS_preadv2, SYS_openat, kOpen};
#if defined(__x86_64__)
// From the kernel's 32-bit table: no header of an x86_64 build carries both.
constexpr Calls kCompat{AUDIT_ARCH_I386, 378, 295, 5};
#else
constexpr Calls kCompat{0, 0, 0, 0};
#endif

// Where the filter finds the low 32 bits of a call's argument.
constexpr uint32_t low_word(size_t arg) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * arg +
                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// In the new process before exec: a seccomp filter, inherited by tovlek and
// by its child, under which preadv2 fails with `preadv2_err` and, unless
// `open_err` is 0, every open whose flags include O_NOCTTY fails with that.
// tovlek's reopen passes O_NOCTTY; the dynamic loader and the probe do not,
// so the command still starts.
void refuse(int preadv2_err, int open_err) {
  sock_filter f[64];
  uint16_t n = 0;
  auto stmt = [&](uint16_t code, uint32_t k) { f[n++] = sock_filter{code, 0, 0, k}; };
  auto jump = [&](uint32_t k, uint8_t yes, uint8_t no) {
    f[n++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, yes, no, k};
  };
  constexpr uint16_t load = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t ret = BPF_RET | BPF_K;
  constexpr auto nr = static_cast<uint32_t>(offsetof(seccomp_data, nr));
  auto refused = [](int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); };
  // One architecture's calls, entered with its number loaded; ends allowing.
  auto block = [&](const Calls& c) {
    jump(c.preadv2, 0, 1);
    stmt(ret, refused(preadv2_err));
    // A call that opens with its flags in argument `arg`.
    auto refuse_open = [&](uint32_t call, size_t arg) {
      jump(call, 0, 4);
      stmt(load, low_word(arg));
      f[n++] = sock_filter{BPF_JMP | BPF_JSET | BPF_K, 0, 1, O_NOCTTY};
      stmt(ret, refused(open_err));
      stmt(load, nr);
    };
    if (open_err != 0) {
      refuse_open(c.openat, 2);
      if (c.open != 0) refuse_open(c.open, 1);
    }
    stmt(ret, SECCOMP_RET_ALLOW);
  };
  for (const Calls& c : {kNative, kCompat}) {
    if (c.arch == 0) continue;
    stmt(load, static_cast<uint32_t>(offsetof(seccomp_data, arch)));
    uint16_t check = n;
    jump(c.arch, 0, 0);  // past this architecture's block where it is another
    stmt(load, nr);
    block(c);
    f[check].jf = static_cast<uint8_t>(n - check - 1);
  }
  stmt(ret, SECCOMP_RET_ALLOW);
  sock_fprog prog{n, f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(kNoFilter);
  }
}

struct SandboxCase {
  const char* name;
  bool terminal;    // the input is a terminal, not a pipe
  int preadv2_err;  // what preadv2 is refused with
  int open_err;     // what the reopen is refused with, or 0
};

enum class End { HangUp, Status };

struct EndCase {
  const char* name;
  End end;
};

class Sandbox : public Tovlek,
                public ::testing::WithParamInterface<std::tuple<SandboxCase, EndCase>> {};

// A refused call is a way of reading that this sandbox lacks, not a failure:
// tovlek moves on to the next way and watches as ever.
TEST_P(Sandbox, RefusedCallsAreGoneRoundAndTheCommandIsStillWatched) {
  const auto& [c, e] = GetParam();
  if (kArch == 0) GTEST_SKIP() << "no seccomp filter is written for this architecture";
  int ctl;
  termios tio{};
  int in = c.terminal ? open_terminal(ctl, tio) : open_pipe(ctl);
  int found = status_flags(in);
  int preadv2_err = c.preadv2_err;
  int open_err = c.open_err;
  Proc& p = start({.args = with_probe({"catch", "trap", "pid", "ready", "await", "exit", "7"}),
                   .in = in,
                   .setup = [preadv2_err, open_err] { refuse(preadv2_err, open_err); }});
  if (!p.await_line("ready")) {
    if (p.wait() == kNoFilter) GTEST_SKIP() << "no seccomp filter can be installed here";
    FAIL() << "the child did not start: " << p.all_err();
  }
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

// --- an input that cannot be watched: the command never runs -------------------------------

struct UnreadableCase {
  const char* name;
  int (*open)(Tovlek& t);  // descriptor 0; -1 leaves it closed
  Line err;
};

class Unreadable : public Tovlek, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(Unreadable, IsReportedAndTheCommandNeverRuns) {
  const UnreadableCase& c = GetParam();
  // SIGHUP ignored: not even a hang-up could keep a command that was started
  // from writing its line.
  Proc& p = start({.args = with_probe({"ready"}),
                   .in = c.open(*this),
                   .setup = [] { signal(SIGHUP, SIG_IGN); }});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), expected(c.err));
  EXPECT_EQ(p.all_out(), "") << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Unreadable,
    Values(UnreadableCase{"Closed", [](Tovlek&) { return -1; }, {"fcntl", EBADF}},
           UnreadableCase{"WriteOnly",
                          [](Tovlek& t) { return t.open_file("/dev/null", O_WRONLY); },
                          {"read", EBADF}},
           UnreadableCase{"Opath",
                          [](Tovlek& t) {
                            return t.open_file(t.write_file("file", "data\n", 0600).c_str(), O_PATH);
                          },
                          {"read", EBADF}},
           UnreadableCase{"Directory",
                          [](Tovlek& t) { return t.open_file("/", O_RDONLY | O_DIRECTORY); },
                          {"read", EISDIR}}),
    named<UnreadableCase>);

// --- a terminal session, as a shell makes one ---------------------------------------------

enum class Job { Foreground, Background };

// In the new process before exec, a shell's part: lead a session whose
// controlling terminal is descriptor 0, start tovlek (the process that goes
// on to exec) in a process group of its own, in the foreground or not, say
// "tovlek=PID", and end as tovlek ended.
void lead(Job job) {
  int go[2];
  if (setsid() == -1 || ioctl(0, TIOCSCTTY, 0) == -1 || pipe2(go, O_CLOEXEC) == -1) {
    _exit(kNoSession);
  }
  pid_t tovlek = fork();
  if (tovlek == -1) _exit(kNoSession);
  if (tovlek == 0) {
    // Not a step before the job is set up.
    setpgid(0, 0);
    close(go[1]);
    char byte;
    (void)!read(go[0], &byte, 1);
    close(go[0]);
    return;
  }
  close(go[0]);
  setpgid(tovlek, tovlek);
  // The terminal is handed on and taken back from the background.
  signal(SIGTTOU, SIG_IGN);
  if (job == Job::Foreground) tcsetpgrp(0, tovlek);
  char line[32];
  int len = snprintf(line, sizeof line, "tovlek=%d\n", static_cast<int>(tovlek));
  (void)!write(1, line, static_cast<size_t>(len));
  close(go[1]);
  int status = 0;
  while (waitpid(tovlek, &status, 0) == -1 && errno == EINTR) {
  }
  // Our own exit hangs up the terminal's foreground group: let it be ours.
  tcsetpgrp(0, getpgrp());
  if (WIFSIGNALED(status)) raise(WTERMSIG(status));
  _exit(WEXITSTATUS(status));
}

// Starts tovlek as a job of a shell's session, after `o.setup`; the run's
// pid is the leader's, which ends as tovlek did.
Proc& start_job(Tovlek& t, Options o, Job job) {
  std::function<void()> first = o.setup;
  o.setup = [first, job] {
    if (first) first();
    lead(job);
  };
  Proc& p = t.start(o);
  // valgrind runs tovlek, not the leader that the harness started: its log
  // names tovlek's pid.
  if (under_valgrind() && p.await_field("tovlek")) p.vgpid = std::stoi(p.field("tovlek"));
  return p;
}

// --- a read that fails once the command runs: hang-up, then the line ----------------------

struct FailingCase {
  const char* name;
  // Starts tovlek over an input, then makes its read fail once the child runs.
  Proc& (*run)(Tovlek& t);
  int err;
};

class FailingRead : public Tovlek, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingRead, HangsUpTheCommandThenReportsIt) {
  const FailingCase& c = GetParam();
  Proc& p = c.run(*this);
  ASSERT_TRUE(p.await_line("hup")) << p.outbuf;
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.all_err(), failure("read", c.err));
}

// A TCP connection on loopback that its peer resets, after tovlek has read
// from it or before it has read anything: a reset is the connection's own
// failure, never a refusal of the way it is read.
Proc& reset(Tovlek& t, bool after_data) {
  int listener = t.keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  EXPECT_EQ(bind(listener, any, len), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, any, &len), 0);
  int client = t.keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(client, any, len), 0);
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(server, 0);
  Proc& p = t.start({.args = with_probe({"catch", "ready", "wait"}), .in = client});
  EXPECT_TRUE(p.await_line("ready"));
  if (after_data) {
    EXPECT_EQ(write(server, "data\n", 5), 5);
    // Read: acknowledged by the client's side, and gone from its queue.
    auto deadline = Clock::now() + kBound;
    int unacked = 1;
    int unread = 1;
    while (ioctl(server, SIOCOUTQ, &unacked) == 0 && ioctl(client, SIOCINQ, &unread) == 0 &&
           unacked + unread > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(unacked + unread, 0) << "tovlek did not read the connection";
  }
  linger reset{1, 0};
  EXPECT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(server);
  return p;
}

Proc& reset_by_peer(Tovlek& t) { return reset(t, true); }
Proc& reset_before_any_read(Tovlek& t) { return reset(t, false); }

// A process group in the background reading its terminal with SIGTTIN
// ignored: the read fails with EIO.
Proc& read_from_the_background(Tovlek& t) {
  int master;
  termios tio{};
  int slave = t.open_terminal(master, tio);
  Proc& p = start_job(t,
                      {.args = with_probe({"catch", "ready", "wait"}),
                       .in = slave,
                       .setup = [] { signal(SIGTTIN, SIG_IGN); }},
                      Job::Background);
  EXPECT_TRUE(p.await_line("ready"));
  EXPECT_EQ(write(master, "data\n", 5), 5);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, FailingRead,
    Values(FailingCase{"TcpConnectionResetByItsPeer", reset_by_peer, ECONNRESET},
           FailingCase{"TcpConnectionResetBeforeAnyRead", reset_before_any_read, ECONNRESET},
           FailingCase{"TerminalReadFromTheBackground", read_from_the_background, EIO}),
    named<FailingCase>);

// --- a read that blocks ------------------------------------------------------------------

// On the fallback, another holder of the terminal's open file clears
// O_NONBLOCK again, so that tovlek's next read blocks: the child's end must
// cut it short, not wait for more input.
TEST_F(Tovlek, ReadThatBlocksIsCutShortByTheChildsEnd) {
  if (under_valgrind() || kSanitized) {
    GTEST_SKIP() << "valgrind and the sanitizers need the /proc that this case hides";
  }
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  int found = status_flags(slave);
  Proc& p = start({.args = with_probe({"trap", "pid", "ready", "await", "exit", "7"}),
                   .in = slave,
                   .setup = hide_proc});
  if (!p.await_line("ready")) {
    if (p.wait() == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here to hide /proc";
    FAIL() << "the child did not start: " << p.all_err();
  }
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_TRUE(type(master, "data\n"));
  ASSERT_TRUE(await_flags(slave, found | O_NONBLOCK)) << "not on the fallback";
  ASSERT_TRUE(await_drained(slave));
  ASSERT_EQ(fcntl(slave, F_SETFL, found), 0);
  ASSERT_TRUE(type(master, "more\n"));
  ASSERT_TRUE(await_drained(slave));
  // Asleep in the read after it.
  ASSERT_EQ(await_state(p.pid, "S"), 'S');
  kill(child, SIGUSR2);
  EXPECT_EQ(p.wait(), 7);
  EXPECT_EQ(status_flags(slave), found);
  EXPECT_EQ(p.all_err(), "");
}

// --- the hang-up: SIGHUP, then SIGCONT -------------------------------------------------------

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

// --- a pty master ------------------------------------------------------------------------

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

// --- a reopen that gives another file is not kept -----------------------------------------

// A named FIFO, which Linux does not read with RWF_NOWAIT, is opened again;
// here that open gives another file, an endless one, which tovlek must not
// take for its input: it falls back to the FIFO's shared flags, and the
// writer's end is still the end of input.
TEST_F(Tovlek, AReopenThatGivesAnotherFileIsNotKept) {
  if (!interposable()) GTEST_SKIP() << "a static binary cannot be interposed; the dynamic build runs this";
  std::string fifo = temp_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int in = open_file(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(fcntl(in, F_SETFL, status_flags(in) & ~O_NONBLOCK), 0);
  int writer = open_file(fifo.c_str(), O_WRONLY);
  int found = status_flags(in);
  std::string mark = temp_path("mark");
  Proc& p = start({.args = with_probe({"catch", "ready", "wait"}),
                   .in = in,
                   .env = {std::string("LD_PRELOAD=") + PRELOAD_LIB, "PRELOAD_MODE=otherfile",
                           "PRELOAD_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0"}});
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

// --- a terminal's own signals: tovlek runs as a shell's foreground job ----------------------

enum class Then { Release, Nothing, EndOfFile };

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
                       public ::testing::WithParamInterface<std::tuple<InterruptCase, ProcCase>> {};

TEST_P(TerminalSignal, ReachesTheCommandOnceAndTovlekEndsAsItDoes) {
  const auto& [c, proc] = GetParam();
  bool hidden = proc.hidden;
  if (hidden && (under_valgrind() || kSanitized)) {
    GTEST_SKIP() << "valgrind and the sanitizers need the /proc that this case hides";
  }
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  ASSERT_TRUE(tio.c_lflag & ISIG);
  int found = status_flags(slave);
  std::string log = temp_path("kills");
  Options o{.args = with_probe(c.actions), .in = slave};
  if (hidden) o.setup = hide_proc;
  if (interposable()) o.env = kill_log(log);
  Proc& p = start_job(*this, o, Job::Foreground);
  if (!p.await_line("ready")) {
    if (p.wait() == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here to hide /proc";
    FAIL() << "the child did not start: " << p.all_err();
  }
  pid_t tovlek = std::stoi(p.field("tovlek"));
  pid_t child = std::stoi(p.field("pid"));
  // Data first, so that tovlek has chosen its way of reading.
  ASSERT_TRUE(type(master, "data\n"));
  ASSERT_TRUE(await_drained(slave));
  EXPECT_TRUE(await_flags(slave, hidden ? found | O_NONBLOCK : found));
  char intr = static_cast<char>(tio.c_cc[VINTR]);
  ASSERT_EQ(write(master, &intr, 1), 1);
  if (c.traps) {
    ASSERT_TRUE(p.await_line(trapped(SIGINT, c.from_tovlek ? tovlek : 0, 1))) << p.outbuf;
  }
  if (c.then == Then::Release) {
    // The command pauses before its end: tovlek still watches it meanwhile.
    EXPECT_TRUE(running(tovlek));
    kill(child, SIGUSR2);
  } else if (c.then == Then::EndOfFile) {
    char eof = static_cast<char>(tio.c_cc[VEOF]);
    ASSERT_EQ(write(master, &eof, 1), 1);
    ASSERT_TRUE(p.await_line("hup")) << p.outbuf;
  }
  EXPECT_EQ(p.wait(), c.want);
  if (interposable()) {
    EXPECT_EQ(read_file(log), sent(child, c.kills));
  }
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
                              true, false, Then::EndOfFile, 0, {SIGHUP, SIGCONT}}),
            Values(ProcCase{"", false}, ProcCase{"WithoutProc", true})),
    (named<InterruptCase, ProcCase>));

}  // namespace
}  // namespace tovlek_test
