// The floor: the least code that does tovlek's job, for the benchmark. Like
// tovlek, it creates its child with vfork. It has the faults that tovlek
// avoids (no signal is relayed, the hang-up is a SIGHUP that a stopped child
// never takes, an exec failure is a plain exit 127), and it stands for the
// physical limit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The child's end ends us from the handler itself: after vfork the child may
// exec and end before the first read begins, and a SIGCHLD noted for the
// loop would then be lost to a read that blocks.
extern "C" void on_chld(int /*sig*/) {
  int status;
  if (waitpid(-1, &status, WNOHANG) > 0) {
    _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_chld;
  sigaction(SIGCHLD, &sa, nullptr);
  pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): plain system calls on Linux
    close(0);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  char buf[1024];
  while (read(0, buf, sizeof buf) != 0) {
  }
  kill(pid, SIGHUP);
  return 0;
}
