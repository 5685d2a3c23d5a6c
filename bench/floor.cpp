// The floor: the least code that does tovlek's job, for the benchmark. It has
// the races and faults that tovlek closes (a SIGCHLD between two reads is
// lost until more input comes, endless input hides the child's end, an exec
// failure is a plain exit 127), and it stands for the physical limit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Does nothing: SIGCHLD, ignored by default, interrupts a blocked read only
// when it is caught.
extern "C" void on_chld(int /*sig*/) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_chld;  // no SA_RESTART: a blocked read fails with EINTR
  sigaction(SIGCHLD, &sa, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(0);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  char buf[1024];
  int status;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) {
      kill(pid, SIGHUP);
      _exit(0);
    }
    if (n < 0 && waitpid(pid, &status, WNOHANG) == pid) {
      _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
  }
}
