// Signals aimed at tovlek: one sent by a process goes on to the child, one
// that the kernel generated for a terminal's process group ends tovlek by
// that signal, and what tovlek found ignored or blocked it leaves alone.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

using ::testing::Values;
using tovlek_test::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest's lookup

// The probe's line for a signal it trapped, the count-th it got.
std::string trapped(int sig, pid_t from, int count) {
  return "trapped=" + std::to_string(sig) + " from=" + std::to_string(from) +
         " count=" + std::to_string(count);
}

// A value of /proc/PID/status, such as "SigCgt".
std::string status_field(pid_t pid, const char* key) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "(gone)";
  char line[256];
  std::string value = "(missing)";
  size_t len = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, len) == 0 && line[len] == ':') {
      value = line + len + 1;
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of('\n') + 1);
    }
  }
  fclose(f);
  return value;
}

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
  close(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.await_line(trapped(SIGHUP, p.pid, 2))) << p.outbuf;
}

// --- what tovlek found ignored or blocked, it leaves alone ---------------------------

struct FoundCase {
  const char* name;
  void (*setup)();
  int sig;              // sent to tovlek while it watches, or 0
  std::string caught;   // tovlek's SigCgt
  std::string ignored;  // the child's SigIgn
  std::string blocked;  // the child's SigBlk
  bool survives;        // the child outlives the hang-up
};

// SIGCHLD and the six signals tovlek relays.
std::string all_ours() { return mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}); }

class Found : public Tovlek, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(Found, SignalsAreCaughtOnlyAtTheirDefaultAndTheChildInheritsTheRest) {
  const FoundCase& c = GetParam();
  int writer;
  Proc& p = start({.args = with_probe({"report", "ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = c.setup});
  ASSERT_TRUE(p.await_line("ready"));
  pid_t child = std::stoi(p.field("pid"));
  // Of the signals in question; a sanitizer's runtime catches others too,
  // and valgrind catches every signal itself.
  unsigned long long ours = std::stoull(all_ours(), nullptr, 16);
  unsigned long long caught = std::stoull(status_field(p.pid, "SigCgt"), nullptr, 16);
  if (!under_valgrind()) {
    EXPECT_EQ(caught & ours, std::stoull(c.caught, nullptr, 16)) << std::hex << caught;
  }
  EXPECT_EQ(p.field("SigIgn"), c.ignored);
  EXPECT_EQ(p.field("SigBlk"), c.blocked);
  if (c.sig) kill(p.pid, c.sig);
  // Nothing came of the signal: the end of input still hangs up.
  close(writer);
  EXPECT_EQ(p.wait(), 0);
  if (c.survives) {
    // SIGHUP was sent before tovlek exited, and the child ignores it.
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  } else {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGHUP);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tovlek, Found,
    Values(FoundCase{"AllAtTheirDefault", [] {}, 0, all_ours(), mask_hex({}), mask_hex({}), false},
           FoundCase{"SigtermIgnored", [] { signal(SIGTERM, SIG_IGN); }, SIGTERM,
                     mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2}),
                     mask_hex({SIGTERM}), mask_hex({}), false},
           FoundCase{"SighupIgnored", [] { signal(SIGHUP, SIG_IGN); }, SIGHUP,
                     mask_hex({SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}),
                     mask_hex({SIGHUP}), mask_hex({}), true},
           FoundCase{"Sigusr1Blocked",
                     [] {
                       sigset_t set;
                       sigemptyset(&set);
                       sigaddset(&set, SIGUSR1);
                       sigprocmask(SIG_BLOCK, &set, nullptr);
                     },
                     SIGUSR1, mask_hex({SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2}),
                     mask_hex({}), mask_hex({SIGUSR1}), false}),
    named<FoundCase>);

// --- generated by the kernel: not sent again, and tovlek dies of it -----------------

TEST_F(Tovlek, TerminalInterruptReachesTheChildOnceAndEndsTovlekByIt) {
  int master;
  termios tio{};
  int slave = open_terminal(master, tio);
  ASSERT_TRUE(tio.c_lflag & ISIG);
  int flags = status_flags(slave);
  // tovlek leads a session of its own whose controlling terminal is the
  // pseudo-terminal, with its process group in the foreground.
  Proc& p = start({.args = with_probe({"trap", "ready", "wait"}),
                   .in = slave,
                   .setup = [] {
                     setsid();
                     ioctl(0, TIOCSCTTY, 0);
                   }});
  ASSERT_TRUE(p.await_line("ready"));
  char intr = static_cast<char>(tio.c_cc[VINTR]);
  ASSERT_EQ(write(master, &intr, 1), 1);
  EXPECT_EQ(p.wait(), killed_by(SIGINT));
  // The kernel's SIGINT, and none from tovlek.
  EXPECT_TRUE(p.await_line(trapped(SIGINT, 0, 1))) << p.outbuf;
  EXPECT_EQ(p.outbuf.find(trapped(SIGINT, p.pid, 2)), std::string::npos) << p.outbuf;
  EXPECT_EQ(status_flags(slave), flags);
}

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
      if (found || !f || Clock::now() > deadline) break;
    }
    kill(p.pid, SIGTERM);
    int status = p.wait();
    // The child may have got the SIGTERM before it could exit 0 by itself.
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "run " << run << ": " << status;
    close(writer);
  }
}

}  // namespace
}  // namespace tovlek_test
