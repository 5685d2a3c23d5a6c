// tovlek: run a command as a child and tie its life to standard input.
//
//   tovlek bin args...
//
// Standard input is read and thrown away. When it ends, the child gets SIGHUP
// and tovlek exits 0; when the child ends first, tovlek relays its status.
// Nothing is ever written to standard output.
//
// Signals: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2, when found
// at their default and not blocked, are caught. One sent by a process goes
// on to the child once; one the kernel generated (a terminal's interrupt,
// which reached the child's process group too) ends tovlek by that signal.
//
// Exit status:
//   0        standard input reached end of file; SIGHUP was sent to the child
//   0-255    the child exited with that status
//   128+N    the child was ended by signal N
//   1        the command could not be executed, the child could not be
//            created, or fcntl, select or read failed (a line on stderr)
//   2        no command named (the usage line on stderr)

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// Some C libraries (musl 1.2.3) lack the flag; the kernel's value, from
// linux/fs.h, which such a library's headers do not carry.
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

namespace {

// Set by the handler, read and cleared by the loop with every handled signal
// blocked, so none of them is ever torn.
volatile sig_atomic_t exited = 0;  // SIGCHLD: the child changed state
volatile sig_atomic_t caught = 0;  // bit N: signal N was sent to us by a process
volatile sig_atomic_t fatal = 0;   // a signal the kernel generated for us

constexpr int relayed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// What is read goes here and is never looked at. Not on the stack: the data
// page is written anyway, and a smaller frame keeps the stack a page shorter
// in each of the thousands of instances that may run at once.
char buf[1024];

// Every handled signal is blocked while it runs (sa_mask), so the handler
// never interrupts itself and `caught |=` cannot lose a bit.
extern "C" void sighandler(int sig, siginfo_t* info, void* /*context*/) {
  if (sig == SIGCHLD) {
    exited = 1;
  } else if (info->si_code == SI_KERNEL) {
    fatal = sig;
  } else {
    caught = caught | (1 << sig);
  }
}

constexpr char usage[] = "usage: tovlek bin args...\n";

// Every exit after standard input's flags were changed puts them back:
// the open file is shared with whoever started us.
void put_back(int flags) {
  if (flags != -1) fcntl(0, F_SETFL, flags);
}

[[noreturn]] void leave(int flags, int code) {
  put_back(flags);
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

// The last resort for standard input: O_NONBLOCK on the shared open file
// itself. Returns the flags to put back on every exit.
int share_nonblocking(int found) {
  if (fcntl(0, F_SETFL, found | O_NONBLOCK) == -1) fail(-1, "tovlek fcntl");
  return found;
}

// A read that does not block, from a socket, a device or a pipe that cannot
// be opened again, with the shared open file's flags left alone. The raw
// call: not every C library wraps preadv2. Offset -1 reads at the current
// position, as read does.
ssize_t read_nowait() {
  iovec iov{buf, sizeof buf};
  return syscall(SYS_preadv2, 0, &iov, 1, -1L, -1L, RWF_NOWAIT);
}

// Makes descriptor 0 an open file of our own on the same pipe or device,
// opened non-blocking, so that the shared one is never changed. False where
// /proc is missing or the file cannot be opened again.
bool reopened() {
  int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) return false;
  int got = dup2(fd, 0);
  close(fd);
  return got == 0;
}

// Dies of `sig`, as it would have without us, so that a shell sees the
// interrupt and stops its script.
[[noreturn]] void die(int flags, int sig) {
  put_back(flags);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)raise(sig);  // pending until unblocked just below
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  // Every handled signal stays blocked everywhere but inside the wait and
  // the drain, which unblock them at once: a child that ends after the flag
  // was tested still ends the wait, and a signal sent to us before the child
  // exists waits for it. Nothing is reaped there either, so a signal is
  // never relayed to a pid that may have been reused. The child gets back
  // the mask we were started with.
  sigset_t orig;
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : relayed) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, &orig);
  // A signal found ignored stays ignored, for us and for the child; one
  // found blocked stays blocked and is not relayed.
  for (int sig : relayed) {
    struct sigaction found {};
    sigaction(sig, nullptr, &found);
    if (found.sa_handler != SIG_DFL || sigismember(&orig, sig)) sigdelset(&handled, sig);
  }
  sigset_t waitmask = orig;
  sigdelset(&waitmask, SIGCHLD);
  struct sigaction catcher {};
  catcher.sa_sigaction = sighandler;
  catcher.sa_mask = handled;
  catcher.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGCHLD, &catcher, nullptr);
  for (int sig : relayed) {
    if (sigismember(&handled, sig) == 1) sigaction(sig, &catcher, nullptr);
  }

  // The child reports a failed exec through this close-on-exec pipe, so the
  // outcome is known before watching starts, whatever standard input holds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) == -1) fail(-1, "tovlek pipe");

  // vfork: no copy of our address space, and we sleep until the child has
  // exec'd or failed. The child only makes system calls, then leaves. Our
  // handler must not run in it (it would write our memory), so the child
  // sets the defaults back before it unblocks anything.
  pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): plain system calls on Linux
    sigaction(SIGCHLD, &dfl, nullptr);
    for (int sig : relayed) {
      if (sigismember(&handled, sig) == 1) sigaction(sig, &dfl, nullptr);
    }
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

  // Standard input's open file is shared with whoever started us (a shell's
  // terminal, a script's pipe), and O_NONBLOCK on it would make their reads
  // fail. Regular files, block devices and directories never block. Pipes,
  // sockets and devices are read with RWF_NOWAIT, which leaves those flags
  // alone. A pipe that brings data is then opened afresh, non-blocking, for
  // us alone, since plain reads cost less; an end of input that comes first
  // is not held up by that. A named FIFO or a device that refuses RWF_NOWAIT
  // (a terminal) is opened afresh at once. Either is done only after a wake-
  // up: a FIFO opened before any writer stays quiet until one has come, and
  // a fresh open file would wait for another. What is left, and an input
  // already non-blocking, is read as it is, with O_NONBLOCK added and put
  // back on every exit.
  int found = fcntl(0, F_GETFL);
  if (found == -1) fail(-1, "tovlek fcntl");
  int flags = -1;       // the flags to put back, once we have changed them
  bool nowait = false;  // read with RWF_NOWAIT, until it is refused
  bool fifo = false;    // a pipe: open it again once data comes
  struct stat st {};  // a failed fstat leaves no type: the last resort
  if (!(found & O_NONBLOCK)) {
    fstat(0, &st);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) {
      // plain reads
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
      nowait = true;
      fifo = S_ISFIFO(st.st_mode);
    } else {
      flags = share_nonblocking(found);
    }
  }

  // Each pass starts with every handled signal blocked and acts on what the
  // handler saw: a signal from the kernel ends us, one from a process goes
  // on to the child, then the child's end is looked at, and only then the
  // end of input, so a child that has ended has its status relayed.
  int status;
  int nfds;
  ssize_t nread;
  fd_set fdset_r;
  fd_set fdset_e;
  bool ended = false;  // standard input reached end of file
  for (;;) {
    if (fatal != 0) die(flags, fatal);
    if (caught != 0) {
      for (int sig : relayed) {
        if (caught & (1 << sig)) kill(pid, sig);
      }
      caught = 0;
    }
    if (exited == 1) {
      // Cleared first, so a change of state after the wait sets it again.
      exited = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) relay(flags, status);
    }
    if (ended) {
      kill(pid, SIGHUP);
      leave(flags, 0);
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

    // Signals may land while draining: the flags are looked at after every
    // read, so endless input cannot hold back the child's end or a relay.
    sigprocmask(SIG_SETMASK, &waitmask, nullptr);
    for (;;) {
      nread = nowait ? read_nowait() : read(0, buf, sizeof buf);
      if (nread == -1 && nowait && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        // Decided once, on the first read's answer.
        nowait = fifo = false;
        if (S_ISSOCK(st.st_mode) || !reopened()) flags = share_nonblocking(found);
        continue;
      }
      if (nread > 0 && fifo) {
        fifo = false;
        if (reopened()) nowait = false;
      }
      if (nread == 0) {
        ended = true;
        break;
      }
      if (exited == 1 || caught != 0 || fatal != 0) break;
      if (nread > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      fail(flags, "tovlek read");
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
  }
}
