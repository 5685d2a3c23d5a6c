// Signals aimed at tovlek: one sent by a process goes on to the child, and
// what tovlek found ignored or blocked it leaves alone. (A terminal's, which
// the kernel generates, is in tests/terminal_test.cpp.)
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using ::testing::ValuesIn;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- sent by a process: relayed once ---------------------------------------------------

struct SentCase {
  const char* name;
  int sig;
  int (*send)(pid_t pid, int sig);
};

int by_kill(pid_t pid, int sig) { return kill(pid, sig); }
// A value as wide as a pointer, sent whole: where a pointer has 64 bits, its
// upper half too.
sigval word(uintptr_t w) {
  sigval v{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  v.sival_ptr = reinterpret_cast<void*>(w);
  return v;
}
constexpr uintptr_t kWord = sizeof(uintptr_t) == 8 ? static_cast<uintptr_t>(0x5eed00000007ULL) : 7;

int by_sigqueue(pid_t pid, int sig) { return sigqueue(pid, sig, word(kWord)); }
int by_tgkill(pid_t pid, int sig) {
  return static_cast<int>(syscall(SYS_tgkill, pid, pid, sig));
}

class Sent : public Tovlek, public ::testing::WithParamInterface<SentCase> {};

TEST_P(Sent, ReachesTheChildOnceFromTovlekAndItsStatusIsRelayed) {
  const SentCase& c = GetParam();
  int writer;
  Proc& p = start({.args = with_probe({"trap", "ready", "await", "exit", "40"}),
                   .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(c.send(p.pid, c.sig), 0);
  EXPECT_EQ(p.wait(), 40);
  std::string out = p.all_out();
  EXPECT_NE(out.find(trapped(c.sig, p.pid, 1)), std::string::npos) << out;
  EXPECT_EQ(out.find("count=2"), std::string::npos) << out;
  if (c.send == by_sigqueue) {
    uintptr_t got = wide_words() ? kWord : static_cast<uint32_t>(kWord);
    EXPECT_NE(out.find(trapped(c.sig, p.pid, 1) + " value=" + std::to_string(got)), std::string::npos) << out;
  }
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Sent,
                         Values(SentCase{"Sighup", SIGHUP, by_kill},
                                SentCase{"Sigint", SIGINT, by_kill},
                                SentCase{"Sigquit", SIGQUIT, by_kill},
                                SentCase{"Sigterm", SIGTERM, by_kill},
                                SentCase{"Sigusr1", SIGUSR1, by_kill},
                                SentCase{"Sigusr2", SIGUSR2, by_kill},
                                SentCase{"SigtermQueued", SIGTERM, by_sigqueue},
                                SentCase{"Sigusr1ToTheThread", SIGUSR1, by_tgkill}),
                         named<SentCase>);

// Every kind of signal a process can send, beyond the common six: each one
// reaches the child once, from tovlek, which goes on watching. Without a
// relay, the terminating ones would end tovlek and orphan the child, and the
// ignored-by-default ones would be lost.
struct AnyCase {
  const char* name;
  int sig;
};

class AnySignal : public Tovlek, public ::testing::WithParamInterface<AnyCase> {};

TEST_P(AnySignal, ReachesTheChildOnceAndTovlekGoesOnWatching) {
  const AnyCase& c = GetParam();
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trapsig", std::to_string(c.sig), "ready", "await",
                                       "pid", "wait"}),
                   .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(kill(p.pid, c.sig), 0);
  ASSERT_TRUE(p.await_line(trapped(c.sig, p.pid, 1))) << p.outbuf;
  ASSERT_TRUE(p.await_field("pid")) << p.outbuf;
  EXPECT_NE(state_of(p.pid), 'Z') << "tovlek ended";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
  // The hang-up's own SIGCONT is the second a trapped SIGCONT sees.
  int once = c.sig == SIGCONT ? 2 : 1;
  EXPECT_EQ(p.all_out().find(trapped(c.sig, p.pid, once + 1)), std::string::npos) << p.outbuf;
  EXPECT_EQ(p.all_err(), "");
}

INSTANTIATE_TEST_SUITE_P(Tovlek, AnySignal,
                         Values(AnyCase{"Sigalrm", SIGALRM}, AnyCase{"Sigpipe", SIGPIPE},
                                AnyCase{"Sigpwr", SIGPWR}, AnyCase{"Sigxcpu", SIGXCPU},
                                AnyCase{"Sigabrt", SIGABRT}, AnyCase{"Sigwinch", SIGWINCH},
                                AnyCase{"Sigurg", SIGURG}, AnyCase{"Sigcont", SIGCONT},
                                // glibc's lowest, which musl keeps for itself.
                                AnyCase{"Sigrtmin", SIGRTMIN}, AnyCase{"Sigrtmax", SIGRTMAX}),
                         named<AnyCase>);

// Endless input holds back no relay: the signal goes on while tovlek drains.
TEST_F(Tovlek, ASignalIsRelayedUnderEndlessInput) {
  Proc& p = start({.args = with_probe({"trap", "ready", "await", "exit", "40"}),
                   .in = open_file("/dev/zero", O_RDONLY)});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
  EXPECT_EQ(p.wait(), 40);
  EXPECT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, 1))) << p.outbuf;
}

// A signal found ignored is not relayed, even to a command that catches it
// after the start: SIGUSR1 is read before SIGUSR2 (the lower number first),
// so had it gone on, the command would have seen it before SIGUSR2.
TEST_F(Tovlek, ASignalFoundIgnoredIsNotRelayedToACommandThatCatchesIt) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trapsig", std::to_string(SIGUSR1), "trapsig",
                                       std::to_string(SIGUSR2), "ready", "await", "pid", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { signal(SIGUSR1, SIG_IGN); }});
  ASSERT_TRUE(p.await_line("ready"));
  ASSERT_EQ(kill(p.pid, SIGUSR1), 0);
  ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
  ASSERT_TRUE(p.await_field("pid")) << p.outbuf;
  EXPECT_EQ(p.outbuf.find("trapped=" + std::to_string(SIGUSR1)), std::string::npos) << p.outbuf;
  EXPECT_NE(p.outbuf.find(trapped(SIGUSR2, p.pid, 1)), std::string::npos) << p.outbuf;
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
}

// A signal found blocked stays blocked, and with tovlek: relayed, it would
// wait in the command, which inherits the block, before SIGUSR2 came.
TEST_F(Tovlek, ASignalFoundBlockedIsNotRelayed) {
  int writer;
  Proc& p = start({.args = with_probe({"catch", "pid", "trapsig", std::to_string(SIGUSR2), "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] {
                     sigset_t usr1;
                     sigemptyset(&usr1);
                     sigaddset(&usr1, SIGUSR1);
                     sigprocmask(SIG_BLOCK, &usr1, nullptr);
                   }});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_EQ(kill(p.pid, SIGUSR1), 0);
  ASSERT_EQ(kill(p.pid, SIGUSR2), 0);
  ASSERT_TRUE(p.await_line(trapped(SIGUSR2, p.pid, 1))) << p.outbuf;
  char pending[64];
  ASSERT_TRUE(tovlek_support::status_field(child, "ShdPnd", pending, sizeof pending));
  EXPECT_EQ(std::string(pending), mask_hex({})) << "relayed to the command";
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
}

// A fault signal is tovlek's own: sent to it, it ends tovlek, as the
// kernel's would, and is not passed on.
struct FaultCase {
  const char* name;
  int sig;
};

class FaultSignal : public Tovlek, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultSignal, SentToTovlekEndsItAndIsNotRelayed) {
  int writer;
  Proc& p = start({.args = with_probe({"pid", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] {
                     rlimit none{0, 0};
                     setrlimit(RLIMIT_CORE, &none);
                   }});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  ASSERT_EQ(kill(p.pid, GetParam().sig), 0);
  EXPECT_EQ(p.wait(), killed_by(GetParam().sig));
  // Left on its own, as the docs say: ended here.
  kill(child, SIGKILL);
  EXPECT_EQ(reap_orphan(), killed_by(SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(Tovlek, FaultSignal,
                         Values(FaultCase{"Sigsegv", SIGSEGV}, FaultCase{"Sigbus", SIGBUS}, FaultCase{"Sigill", SIGILL},
                                FaultCase{"Sigfpe", SIGFPE}, FaultCase{"Sigtrap", SIGTRAP}, FaultCase{"Sigsys", SIGSYS}),
                         named<FaultCase>);

// Real-time signals queue: each instance is relayed, none merged.
TEST_F(Tovlek, QueuedInstancesOfARealTimeSignalAreEachRelayed) {
  const int sig = SIGRTMIN + 1;
  int writer;
  Proc& p = start({.args = with_probe({"catch", "trapsig", std::to_string(sig), "ready", "until",
                                       "3", "pid", "wait"}),
                   .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("ready"));
  for (int i = 0; i < 3; i++) ASSERT_EQ(sigqueue(p.pid, sig, word(static_cast<uintptr_t>(i))), 0);
  ASSERT_TRUE(p.await_field("pid")) << p.outbuf;
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(p.outbuf.find(trapped(sig, p.pid, i + 1) + " value=" + std::to_string(i)),
              std::string::npos)
        << p.outbuf;
  }
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
}

// A stop sent to tovlek pauses both, and the SIGCONT that wakes tovlek wakes
// the child; the tie holds throughout.
TEST_F(Tovlek, AStopSentToTovlekStopsBothAndAContinueWakesBoth) {
  int writer;
  // A process group of its own, whose parent (we) is in another group of
  // the session: not orphaned, so a stop at its default does stop.
  Proc& p = start({.args = with_probe({"catch", "pid", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [] { setpgid(0, 0); }});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Twice: the first stop leaves tovlek's handler in place for the next.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(kill(p.pid, SIGTSTP), 0);
    EXPECT_EQ(await_state(child, "T"), 'T') << "round " << round;
    EXPECT_EQ(await_state(p.pid, "T"), 'T') << "round " << round;
    ASSERT_EQ(kill(p.pid, SIGCONT), 0);
    EXPECT_NE(await_state(child, "SR"), 0);
    EXPECT_NE(await_state(p.pid, "SR"), 0);
  }
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line("hup")) << p.outbuf;
}

TEST_F(Tovlek, ChildAtTheDefaultIsEndedByTheRelayedSignal) {
  int writer;
  Proc& p = start({.args = {"/bin/sh", "-c", "echo ready; exec sleep 30"}, .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("ready"));
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 128 + SIGTERM);
  EXPECT_EQ(p.all_err(), "");
}

TEST_F(Tovlek, ChildThatSurvivesARelayedHangUpIsStillHungUpAtTheEnd) {
  int writer;
  Proc& p = start({.args = with_probe({"trap", "ready", "wait"}), .in = open_pipe(writer)});
  ASSERT_TRUE(p.await_line("ready"));
  kill(p.pid, SIGHUP);
  ASSERT_TRUE(p.await_line(trapped(SIGHUP, p.pid, 1))) << p.outbuf;
  // Still watching: the end of input is the second SIGHUP the child gets.
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line(trapped(SIGHUP, p.pid, 2))) << p.outbuf;
}

// --- what tovlek found ignored or blocked, it leaves alone -----------------------------

// How a run of a row ends, after its state is seen.
enum class After {
  HangUp,       // input ends: the child dies of the SIGHUP
  Survives,     // input ends: the child, which ignores SIGHUP, outlives it
  ChildKilled,  // the child is killed: its end is seen and relayed
};

struct FoundCase {
  const char* name;
  void (*setup)();      // the state tovlek is started with
  int sig;              // sent to tovlek while it watches, or 0
  std::string caught;   // tovlek's SigCgt, of SIGCHLD and the job-control stops
  std::string ignored;  // the child's SigIgn: exactly what tovlek found
  std::string blocked;  // the child's SigBlk: exactly what tovlek found
  After after;
};

// What tovlek catches with a handler: SIGCHLD and the job-control stops (the
// other relayed signals it reads from a signalfd, blocked).
std::string all_ours() { return mask_hex({SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}); }

void block(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::vector<FoundCase> all_found() {
  return {
      FoundCase{"AllAtTheirDefault", [] {}, 0, all_ours(), mask_hex({}), mask_hex({}), After::HangUp},
      FoundCase{"SigtermIgnored", [] { signal(SIGTERM, SIG_IGN); }, SIGTERM, all_ours(), mask_hex({SIGTERM}),
                mask_hex({}), After::HangUp},
      FoundCase{"SighupAndSigusr1Ignored",
                [] {
                  signal(SIGHUP, SIG_IGN);
                  signal(SIGUSR1, SIG_IGN);
                },
                SIGHUP, all_ours(), mask_hex({SIGHUP, SIGUSR1}), mask_hex({}), After::Survives},
      FoundCase{"Sigusr1Blocked", [] { block({SIGUSR1}); }, SIGUSR1, all_ours(), mask_hex({}), mask_hex({SIGUSR1}),
                After::HangUp},
      // A stop found ignored or blocked gets no handler, and stays so.
      FoundCase{"SigttinBlockedAndSigtstpIgnored",
                [] {
                  signal(SIGTSTP, SIG_IGN);
                  block({SIGTTIN});
                },
                SIGTSTP, mask_hex({SIGCHLD, SIGTTOU}), mask_hex({SIGTSTP}), mask_hex({SIGTTIN}), After::HangUp},
      // tovlek catches SIGCHLD whatever it found, and still sees the child
      // end; the child gets SIGCHLD as tovlek found it.
      FoundCase{"SigchldAndSigusr2Blocked", [] { block({SIGCHLD, SIGUSR2}); }, 0, all_ours(), mask_hex({}),
                mask_hex({SIGCHLD, SIGUSR2}), After::ChildKilled},
      FoundCase{"SigchldIgnored", [] { signal(SIGCHLD, SIG_IGN); }, 0, all_ours(), mask_hex({SIGCHLD}),
                mask_hex({}), After::ChildKilled},
  };
}

// The rows whose run ends so.
std::vector<FoundCase> found_then(After after) {
  std::vector<FoundCase> rows;
  for (const FoundCase& c : all_found()) {
    if (c.after == after) rows.push_back(c);
  }
  return rows;
}

class Found : public Tovlek, public ::testing::WithParamInterface<FoundCase> {
 protected:
  int writer = -1;
  pid_t child = 0;

  // tovlek started in the case's state, once the command has reported it.
  Proc& run() {
    Proc& p = start({.args = with_probe({"report", "ready", "wait"}), .in = open_pipe(writer), .setup = GetParam().setup});
    if (p.await_line("ready")) child = std::stoi(p.field("pid"));
    return p;
  }

  // run(), then the case's signal sent to tovlek, then the end of input:
  // tovlek exits 0.
  void signalled_then_ended() {
    Proc& p = run();
    ASSERT_NE(child, 0);
    if (GetParam().sig) kill(p.pid, GetParam().sig);
    drop(writer);
    EXPECT_EQ(p.wait(), 0);
  }
};

// Of the signals in question; a sanitizer's runtime catches others too.
TEST_P(Found, TovlekCatchesOnlyTheSignalsAtTheirDefault) {
  Proc& p = run();
  ASSERT_NE(child, 0);
  unsigned long long ours = std::stoull(all_ours(), nullptr, 16);
  char cgt[64];
  ASSERT_TRUE(tovlek_support::status_field(p.pid, "SigCgt", cgt, sizeof cgt));
  unsigned long long caught = std::stoull(cgt, nullptr, 16);
  EXPECT_EQ(caught & ours, std::stoull(GetParam().caught, nullptr, 16)) << std::hex << caught;
}

TEST_P(Found, TheChildInheritsTheIgnoredSignalsWeFound) {
  Proc& p = run();
  ASSERT_NE(child, 0);
  EXPECT_EQ(p.field("SigIgn"), GetParam().ignored);
}

TEST_P(Found, TheChildInheritsTheBlockedSignalsWeFound) {
  Proc& p = run();
  ASSERT_NE(child, 0);
  EXPECT_EQ(p.field("SigBlk"), GetParam().blocked);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, Found, ValuesIn(all_found()), named<FoundCase>);

// Ignored or blocked, a signal sent is not relayed, and nothing comes of it:
// the end of input hangs up the command, which dies of it.
class FoundThenHungUp : public Found {};

TEST_P(FoundThenHungUp, ASignalSentIsNotRelayedAndTheChildDiesOfTheHangUp) {
  signalled_then_ended();
  EXPECT_EQ(await_exit(child), killed_by(SIGHUP));
}

INSTANTIATE_TEST_SUITE_P(Tovlek, FoundThenHungUp, ValuesIn(found_then(After::HangUp)), named<FoundCase>);

// SIGHUP found ignored: sent, it is not relayed, and the command, which
// ignores it, outlives the hang-up.
class FoundThenOutlived : public Found {};

TEST_P(FoundThenOutlived, ASignalSentIsNotRelayedAndTheChildOutlivesTheHangUp) {
  signalled_then_ended();
  // SIGHUP was sent before tovlek exited, and the child ignores it.
  int status;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, FoundThenOutlived, ValuesIn(found_then(After::Survives)), named<FoundCase>);

// SIGCHLD found blocked or ignored: the command's end is still seen, and
// relayed.
class FoundThenKilled : public Found {};

TEST_P(FoundThenKilled, TheChildsEndIsStillSeenAndRelayed) {
  Proc& p = run();
  ASSERT_NE(child, 0);
  kill(child, SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Tovlek, FoundThenKilled, ValuesIn(found_then(After::ChildKilled)), named<FoundCase>);

// --- start-up: no window in which a signal is fatal ------------------------------------

TEST_F(Tovlek, SignalSentAsSoonAsTheChildExistsIsRelayedNeverFatal) {
  // Poll for tovlek's child and send SIGTERM the moment it shows, many times
  // over; the forced interleaving (Race/SignalTheMomentTheChildExists)
  // covers the same window deterministically.
  // Under valgrind each run takes half a second: fewer runs fit the bound.
  // This chooses how often the same check is made, never what it checks.
  const int runs = under_valgrind() ? 10 : 100;
  for (int run = 0; run < runs; run++) {
    int writer;
    Proc& p = start({.args = with_probe({"exit", "0"}), .in = open_pipe(writer)});
    std::string children =
        "/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.pid) + "/children";
    auto deadline = Clock::now() + kBound;
    for (;;) {
      FILE* f = fopen(children.c_str(), "r");
      int kid = 0;
      bool found = f && fscanf(f, "%d", &kid) == 1;
      if (f) fclose(f);
      // Gone, or ended already (a zombie lists no children): too late.
      if (found || !f || state_of(p.pid) == 'Z') break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "run " << run << ": tovlek neither started a child nor ended within the bound";
        break;
      }
    }
    kill(p.pid, SIGTERM);
    int status = p.wait();
    // The child may have got the SIGTERM before it could exit 0 by itself.
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "run " << run << ": " << status;
    drop(writer);
  }
}
}  // namespace
}  // namespace tovlek_test
