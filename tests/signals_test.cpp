// Signals aimed at tovlek: one sent by a process goes on to the child, and
// what tovlek found ignored or blocked it leaves alone. (A terminal's, which
// the kernel generates, is in tests/unwatched_test.cpp.)
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// --- sent by a process: relayed once --------------------------------------------

struct SentCase {
  const char* name;
  int sig;
  int (*send)(pid_t pid, int sig);
};

int by_kill(pid_t pid, int sig) { return kill(pid, sig); }
int by_sigqueue(pid_t pid, int sig) { return sigqueue(pid, sig, sigval{7}); }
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

// --- what tovlek found ignored or blocked, it leaves alone ---------------------------

enum class After {
  HangUp,       // input ends: the child dies of the SIGHUP
  Survives,     // input ends: the child, which ignores SIGHUP, outlives it
  ChildKilled,  // the child is killed: its end is seen and relayed
};

struct FoundCase {
  const char* name;
  void (*setup)();      // the state tovlek is started with
  int sig;              // sent to tovlek while it watches, or 0
  std::string caught;   // tovlek's SigCgt, of SIGCHLD and the relayed signals
  std::string ignored;  // the child's SigIgn: exactly what tovlek found
  std::string blocked;  // the child's SigBlk: exactly what tovlek found
  After after;
};

// SIGCHLD and the six signals tovlek relays.
std::string all_ours() { return mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}); }

class Found : public Tovlek, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(Found, SignalsAreCaughtOnlyAtTheirDefaultAndTheChildInheritsWhatWeFound) {
  const FoundCase& c = GetParam();
  int writer;
  Proc& p = start({.args = with_probe({"report", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = c.setup});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Of the signals in question; a sanitizer's runtime catches others too,
  // and valgrind and qemu-user catch every signal themselves.
  unsigned long long ours = std::stoull(all_ours(), nullptr, 16);
  char cgt[64];
  ASSERT_TRUE(tovlek_support::status_field(p.pid, "SigCgt", cgt, sizeof cgt));
  unsigned long long caught = std::stoull(cgt, nullptr, 16);
  if (!under_valgrind() && emulation() == Emulation::None) {
    EXPECT_EQ(caught & ours, std::stoull(c.caught, nullptr, 16)) << std::hex << caught;
  }
  // valgrind, which runs tovlek there, does not pass on an ignored SIGCHLD
  // across the exec of its client's child.
  bool sigchld_ignored = (std::stoull(c.ignored, nullptr, 16) & (1ULL << (SIGCHLD - 1))) != 0;
  if (!(under_valgrind() && sigchld_ignored)) {
    EXPECT_EQ(p.field("SigIgn"), c.ignored);
  }
  EXPECT_EQ(p.field("SigBlk"), c.blocked);
  // Ignored or blocked, it is not relayed, and nothing comes of it.
  if (c.sig) kill(p.pid, c.sig);
  switch (c.after) {
    case After::HangUp:
      drop(writer);
      EXPECT_EQ(p.wait(), 0);
      EXPECT_EQ(await_exit(child), killed_by(SIGHUP));
      break;
    case After::Survives: {
      drop(writer);
      EXPECT_EQ(p.wait(), 0);
      // SIGHUP was sent before tovlek exited, and the child ignores it.
      int status;
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
      break;
    }
    case After::ChildKilled:
      kill(child, SIGKILL);
      EXPECT_EQ(p.wait(), 128 + SIGKILL);
      break;
  }
}

void block(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Found,
    Values(FoundCase{"AllAtTheirDefault", [] {}, 0, all_ours(), mask_hex({}), mask_hex({}), After::HangUp},
           FoundCase{"SigtermIgnored", [] { signal(SIGTERM, SIG_IGN); }, SIGTERM,
                     mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2}),
                     mask_hex({SIGTERM}), mask_hex({}), After::HangUp},
           FoundCase{"SighupAndSigusr1Ignored",
                     [] {
                       signal(SIGHUP, SIG_IGN);
                       signal(SIGUSR1, SIG_IGN);
                     },
                     SIGHUP, mask_hex({SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGUSR2}),
                     mask_hex({SIGHUP, SIGUSR1}), mask_hex({}), After::Survives},
           FoundCase{"Sigusr1Blocked", [] { block({SIGUSR1}); }, SIGUSR1,
                     mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2}), mask_hex({}),
                     mask_hex({SIGUSR1}), After::HangUp},
           // tovlek catches SIGCHLD whatever it found, and still sees the
           // child end; the child gets SIGCHLD as tovlek found it.
           FoundCase{"SigchldAndSigusr2Blocked", [] { block({SIGCHLD, SIGUSR2}); }, 0,
                     mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}), mask_hex({}),
                     mask_hex({SIGCHLD, SIGUSR2}), After::ChildKilled},
           FoundCase{"SigchldIgnored", [] { signal(SIGCHLD, SIG_IGN); }, 0, all_ours(),
                     mask_hex({SIGCHLD}), mask_hex({}), After::ChildKilled}),
    named<FoundCase>);

// --- start-up: no window in which a signal is fatal ----------------------------------

TEST_F(Tovlek, SignalSentAsSoonAsTheChildExistsIsRelayedNeverFatal) {
  // Poll for tovlek's child and send SIGTERM the moment it shows, many times
  // over; the forced interleaving (Race/SignalTheMomentTheChildExists)
  // covers the same window deterministically.
  // Under valgrind each run takes half a second: fewer runs fit the bound.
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
