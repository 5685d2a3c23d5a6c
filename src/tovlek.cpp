// tovlek: run a command as a child and tie its life to standard input.
//
//   tovlek bin args...
//
// Standard input is read and thrown away. When it ends, the child gets SIGHUP
// and tovlek exits 0; when the child ends first, tovlek relays its status.
// Nothing is ever written to standard output.
//
// Exit status:
//   0        standard input reached end of file; SIGHUP was sent to the child
//   0-255    the child exited with that status
//   128+N    the child was ended by signal N
//   1        the command could not be executed, the child could not be
//            created, or fcntl, select or read failed (a line on stderr)
//   2        no command named (the usage line on stderr)

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t exited = 0;

// Installed for SIGCHLD alone; the test keeps the handler's meaning plain
// should it ever be installed for another signal.
extern "C" void sighandler(int sig) {
  if (sig == SIGCHLD) exited = 1;
}

constexpr char usage[] = "usage: tovlek bin args...\n";

// Every exit after standard input's flags were changed puts them back:
// the open file is shared with whoever started us.
[[noreturn]] void leave(int flags, int code) {
  if (flags != -1) fcntl(0, F_SETFL, flags);
  _exit(code);
}

// A child ended by a signal is no success: 128+N, as the shell reports it.
[[noreturn]] void relay(int flags, int status) {
  leave(flags, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}

[[noreturn]] void fail(int flags, const char* what) {
  perror(what);
  leave(flags, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }

  // SIGCHLD stays blocked everywhere but inside the wait, which unblocks it
  // atomically: a child that ends after the flag was tested still ends the
  // wait. The child gets back the mask we were started with.
  sigset_t orig;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &orig);
  sigset_t waitmask = orig;
  sigdelset(&waitmask, SIGCHLD);
  (void)signal(SIGCHLD, sighandler);

  // The child reports a failed exec through this close-on-exec pipe, so the
  // outcome is known before watching starts, whatever standard input holds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) == -1) fail(-1, "tovlek pipe");

  // vfork: no copy of our address space, and we sleep until the child has
  // exec'd or failed. The child only makes system calls, then leaves.
  pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): a plain system call on Linux
    sigprocmask(SIG_SETMASK, &orig, nullptr);
    close(0);
    execv(argv[1], argv + 1);
    int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  if (pid == -1) {
    close(report[0]);
    fail(-1, "tovlek vfork");
  }
  int err = 0;
  ssize_t got;
  do got = read(report[0], &err, sizeof err);
  while (got == -1 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    int status;
    waitpid(pid, &status, 0);
    errno = err;
    fail(-1, "tovlek execv");
  }

  int flags = fcntl(0, F_GETFL);
  if (flags == -1) fail(-1, "tovlek fcntl");
  if (flags & O_NONBLOCK) {
    flags = -1;  // already non-blocking: nothing to put back
  } else if (fcntl(0, F_SETFL, flags | O_NONBLOCK) == -1) {
    fail(-1, "tovlek fcntl");
  }

  int status;
  int nfds;
  ssize_t nread;
  char buf[1024];
  fd_set fdset_r;
  fd_set fdset_e;
  for (;;) {
    if (exited == 1) {
      // Cleared first, so a change of state after the wait sets it again.
      exited = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) relay(flags, status);
    }

    FD_ZERO(&fdset_r);
    FD_ZERO(&fdset_e);
    FD_SET(0, &fdset_r);
    FD_SET(0, &fdset_e);
    // The exception set too: whatever the descriptor reports wakes us, and
    // the read that follows says what it was. EAGAIN is the kernel being
    // short of memory for the wait, worth a retry like EINTR.
    nfds = pselect(1, &fdset_r, nullptr, &fdset_e, nullptr, &waitmask);
    if (nfds == -1) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(flags, "tovlek select");
    }

    // SIGCHLD may land while draining: the flag is looked at after every
    // read, so endless input cannot hold back the child's end.
    sigprocmask(SIG_SETMASK, &waitmask, nullptr);
    for (;;) {
      nread = read(0, buf, sizeof buf);
      if (nread == 0) {
        // End of input while the child ended too: its status wins.
        if (exited == 1 && waitpid(pid, &status, WNOHANG) == pid) relay(flags, status);
        kill(pid, SIGHUP);
        leave(flags, 0);
      }
      if (exited == 1) break;
      if (nread > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      fail(flags, "tovlek read");
    }
    sigprocmask(SIG_BLOCK, &chld, nullptr);
  }
}
