// tovlek as process 1 of a PID namespace, as a container's entrypoint: its
// exit would SIGKILL every process left in the namespace, so it waits for
// the command after the hang-up, and it reaps the orphans it is given.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace tovlek_test {
namespace {

// In the new process before exec: a PID namespace of its own, whose first
// process (ours, going on to exec tovlek) is process 1; this one stays
// outside and ends as tovlek ends.
void become_init() {
  if (unshare(CLONE_NEWPID) != 0) _exit(kNoPidNamespace);
  pid_t init = fork();
  if (init == -1) _exit(kNoPidNamespace);
  if (init == 0) return;
  // Holding none of the test's descriptors, a writer's end among them.
  for (int fd = 3; fd < 1024; fd++) close(fd);
  int status = 0;
  while (waitpid(init, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WEXITSTATUS(status));
}

class Init : public Tovlek {
 protected:
  void SetUp() override {
    Tovlek::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace";
  }
};

// A command whose hang-up takes a moment to clean up finishes it: tovlek,
// process 1, waits for it before it exits 0.
TEST_F(Init, WaitsForTheHungUpCommandBeforeItExits) {
  int writer;
  Proc& p = start({.args = {"/bin/sh", "-c",
                            "trap 'sleep 0.3; echo cleaned-up; exit 3' HUP; echo started; "
                            "while :; do sleep 0.05; done"},
                   .in = open_pipe(writer),
                   .setup = become_init});
  if (!await_ready(p, "started")) return;
  drop(writer);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.all_out(), "started\ncleaned-up\n");
  EXPECT_EQ(p.all_err(), "");
}

// Waiting for the hung-up command, tovlek no longer watches its input,
// which is at its end and would wake every wait at once.
TEST_F(Init, WaitsForTheHungUpCommandAsleep) {
  int writer;
  Proc& p = start({.args = {"/bin/sh", "-c",
                            "trap 'echo hung; trap \"exit 3\" TERM; while :; do sleep 0.05; done' HUP; "
                            "echo started; while :; do sleep 0.05; done"},
                   .in = open_pipe(writer),
                   .setup = become_init});
  if (!await_ready(p, "started")) return;
  std::vector<pid_t> outer = children_of(p.pid);
  ASSERT_EQ(outer.size(), 1U);
  pid_t tovlek = outer[0];
  drop(writer);
  ASSERT_TRUE(p.await_line("hung"));
  long before = cpu_ticks(tovlek);
  usleep(1000 * 1000);
  long used = cpu_ticks(tovlek) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "tovlek spun: " << used << " ticks in 1 s";
  ASSERT_EQ(kill(tovlek, SIGTERM), 0);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.all_err(), "");
}

// The orphans the namespace gives to process 1 are reaped, and the
// command's status and a relayed signal are as outside.
TEST_F(Init, ReapsOrphansAndRelaysAsOutside) {
  int writer;
  Proc& p = start({.args = {"/bin/sh", "-c",
                            "(sleep 0.1 &); echo started; exec " + probe() + " trap ready await exit 6"},
                   .in = open_pipe(writer),
                   .setup = become_init});
  if (!await_ready(p, "started")) return;
  ASSERT_TRUE(p.await_line("ready"));
  // tovlek's pid as its parent's namespace sees it: the only child of the
  // process the harness started.
  std::vector<pid_t> outer = children_of(p.pid);
  ASSERT_EQ(outer.size(), 1U);
  pid_t tovlek = outer[0];
  // The orphan ends a moment later: only the command is left.
  auto deadline = Clock::now() + kBound;
  while (children_of(tovlek).size() != 1 && Clock::now() < deadline) usleep(10000);
  EXPECT_EQ(children_of(tovlek).size(), 1U) << "an orphan was left a zombie";
  ASSERT_EQ(kill(tovlek, SIGTERM), 0);
  EXPECT_EQ(p.wait(), 6);
  EXPECT_NE(p.all_out().find(trapped(SIGTERM, 1, 1)), std::string::npos) << p.outbuf;
}

// A child from before the start (the shell of a container that forked, then
// exec'd tovlek) and the command end under one SIGCHLD, with the earlier
// child first where a wait looks: both are reaped, and the command's status
// is relayed.
TEST_F(Init, TheCommandAndAnEarlierChildEndingUnderOneSigchldAreBothReaped) {
  int writer;
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  int gate_in = keep(gate[0]);
  int gate_out = keep(gate[1]);
  Proc& p = start({.args = with_probe({"ready", "wait"}),
                   .in = open_pipe(writer),
                   .setup = [gate_in, gate_out] {
                     become_init();
                     if (fork() != 0) return;
                     close(gate_out);
                     char byte;
                     (void)!read(gate_in, &byte, 1);
                     _exit(9);
                   }});
  if (!await_ready(p, "ready")) return;
  std::vector<pid_t> outer = children_of(p.pid);
  ASSERT_EQ(outer.size(), 1U);
  pid_t tovlek = outer[0];
  std::vector<pid_t> kids = children_of(tovlek);
  ASSERT_EQ(kids.size(), 2U);
  // Both end while tovlek is stopped, so that one SIGCHLD waits for it.
  ASSERT_EQ(kill(tovlek, SIGSTOP), 0);
  ASSERT_EQ(await_state(tovlek, "T"), 'T');
  drop(gate_out);
  pid_t early = 0;
  auto deadline = bound_from_now();
  while (early == 0 && Clock::now() < deadline) {
    for (pid_t kid : kids) {
      if (state_of(kid) == 'Z') early = kid;
    }
    usleep(1000);
  }
  ASSERT_NE(early, 0) << "the earlier child did not end";
  pid_t command = kids[0] == early ? kids[1] : kids[0];
  ASSERT_EQ(kill(command, SIGKILL), 0);
  ASSERT_EQ(await_state(command, "Z"), 'Z');
  ASSERT_EQ(kill(tovlek, SIGCONT), 0);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(p.all_err(), "");
}

}  // namespace
}  // namespace tovlek_test
