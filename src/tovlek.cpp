// tovlek: run a command as a child and tie its life to standard input.
//
//   tovlek bin args...
//
// Standard input is read and thrown away. When it ends, the child gets SIGHUP
// (then SIGCONT, so that a stopped child wakes to take it) and tovlek exits 0;
// when the child ends first, tovlek relays its status. Nothing is ever
// written to standard output.
//
// The child is never left running unwatched: standard input that cannot be
// watched is refused before the child exists, and a failure to watch it
// afterwards hangs the child up before tovlek exits. Only a SIGKILL of
// tovlek, or a signal it does not handle, leaves the child on its own.
//
// Signals: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2, when found
// at their default and not blocked, are caught. One sent by a process goes
// on to the child once. One the kernel generated (a terminal's interrupt)
// has reached the child too while it shares our process group, and goes on
// to it only once it has left the group; a child ended by such a signal
// ends tovlek by the same signal.
//
// Exit status:
//   0        standard input reached end of file; SIGHUP, then SIGCONT, was
//            sent to the child
//   0-255    the child exited with that status
//   128+N    the child was ended by signal N
//   1        the command could not be executed, the child could not be
//            created (vfork or pipe), or standard input could not be
//            watched (fcntl, select or read; a line on stderr)
//   2        no command named (the usage line on stderr)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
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
// blocked, so that no update made between the read and the clear is lost.
volatile sig_atomic_t exited = 0;  // SIGCHLD: the child changed state
volatile sig_atomic_t sent = 0;    // bit N: signal N was sent to us by a process
volatile sig_atomic_t struck = 0;  // bit N: the kernel generated signal N (a terminal's)

constexpr int relayed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// A relayed signal's bit in `sent` and `struck`: they fit any sig_atomic_t.
constexpr int bit(int sig) { return sig < 16 ? 1 << sig : 0; }
static_assert(SIGHUP < 16 && SIGINT < 16 && SIGQUIT < 16 && SIGTERM < 16 && SIGUSR1 < 16 &&
              SIGUSR2 < 16);

// What is read goes here and is never looked at. Not on the stack: the data
// page is written anyway, and a smaller frame keeps the stack a page shorter
// in each of the thousands of instances that may run at once.
char buf[1024];

// The shared flags of standard input, to put back on every exit once we
// have added O_NONBLOCK to them; -1 while they are untouched.
int restore = -1;

// Every handled signal is blocked while it runs (sa_mask), so the handler
// never interrupts itself and no `|=` loses a bit.
extern "C" void sighandler(int sig, siginfo_t* info, void* /*context*/) {
  if (sig == SIGCHLD) {
    exited = 1;
  } else if (info->si_code == SI_KERNEL) {
    struck = struck | bit(sig);
  } else {
    sent = sent | bit(sig);
  }
}

constexpr char usage[] = "usage: tovlek bin args...\n";

void put_back() {
  if (restore != -1) fcntl(0, F_SETFL, restore);
}

[[noreturn]] void leave(int code) {
  put_back();
  _exit(code);
}

// "WHAT: REASON\n" in one write, so that the lines of instances sharing
// standard error never mix (a C library's perror may write it in pieces).
// A line longer than the buffer is cut, never split.
void say(const char* what, const char* reason) {
  char line[128];
  size_t n = 0;
  const char* parts[] = {what, ": ", reason};
  for (const char* part : parts) {
    while (*part != 0 && n < sizeof line - 1) line[n++] = *part++;
  }
  line[n++] = '\n';
  (void)!write(2, line, n);
}

// For failures while no child of ours is alive.
[[noreturn]] void fail(const char* what) {
  const char* reason = strerror(errno);  // before put_back, which may change errno
  put_back();
  say(what, reason);
  _exit(1);
}

// SIGCONT after SIGHUP: a stopped child takes the hang-up only once it runs,
// and nobody else may be left to continue it. A running one ignores SIGCONT.
void hang_up(pid_t pid) {
  kill(pid, SIGHUP);
  kill(pid, SIGCONT);
}

// Once the child runs, a failure to watch hangs it up first: it must not run
// on with nobody to hang it up.
[[noreturn]] void give_up(pid_t pid, const char* what) {
  int err = errno;  // the failure's: kill may fail, for a child that changed its real uid
  hang_up(pid);
  errno = err;
  fail(what);
}

// Dies of `sig`, as the shell's own command would have, so that a shell
// sees the interrupt and stops its script.
[[noreturn]] void die(int sig) {
  put_back();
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

// The child's end as our own. Ended by a signal: 128+N, as the shell reports
// it, never a success; or, for a terminal's signal that the kernel sent us
// too, death by the same signal.
[[noreturn]] void pass_on(int status, int heard) {
  if (!WIFSIGNALED(status)) leave(WEXITSTATUS(status));
  if ((heard & bit(WTERMSIG(status))) != 0) die(WTERMSIG(status));
  leave(128 + WTERMSIG(status));
}

// --- phase 1: the handlers ---------------------------------------------------

struct Signals {
  sigset_t orig;           // the mask we were started with: the child's
  sigset_t handled;        // SIGCHLD and the relayed signals we catch
  sigset_t waitmask;       // open while we wait or drain: orig less SIGCHLD
  struct sigaction chld;   // SIGCHLD as found: the child's
};

// Every handled signal stays blocked everywhere but inside the wait and the
// drain, which unblock them at once: a child that ends after the flag was
// tested still ends the wait, and a signal sent to us before the child
// exists waits for it. Nothing is reaped there either, so a signal is never
// relayed to a pid that may have been reused. No SA_RESTART: a read that
// blocks must return when the child ends.
void install_handlers(Signals& s) {
  sigemptyset(&s.handled);
  sigaddset(&s.handled, SIGCHLD);
  for (int sig : relayed) sigaddset(&s.handled, sig);
  sigprocmask(SIG_BLOCK, &s.handled, &s.orig);
  // A signal found ignored stays ignored, for us and for the child; one
  // found blocked stays blocked and is not relayed.
  for (int sig : relayed) {
    struct sigaction was {};
    sigaction(sig, nullptr, &was);
    if (was.sa_handler != SIG_DFL || sigismember(&s.orig, sig)) sigdelset(&s.handled, sig);
  }
  s.waitmask = s.orig;
  sigdelset(&s.waitmask, SIGCHLD);
  struct sigaction catcher {};
  catcher.sa_sigaction = sighandler;
  catcher.sa_mask = s.handled;
  catcher.sa_flags = SA_SIGINFO;
  sigaction(SIGCHLD, &catcher, &s.chld);
  for (int sig : relayed) {
    if (sigismember(&s.handled, sig) == 1) sigaction(sig, &catcher, nullptr);
  }
}

// --- phase 2: how standard input is read -------------------------------------

// Standard input's open file is shared with whoever started us (a shell's
// terminal, a script's pipe), and O_NONBLOCK on it would make their reads
// fail, so each kind is read the way that leaves its flags alone.
enum class Way {
  plain,   // read(2) as it is: files never block, and a non-blocking input is left so
  file,    // a regular file: its end sought at the first wake-up, then read(2)
  trying,  // preadv2 with RWF_NOWAIT, until its first answer: taken or refused
  nowait,  // preadv2 with RWF_NOWAIT: pipes, sockets, devices
  own,     // read(2) of an open file of our own, opened again non-blocking
  shared,  // read(2), with O_NONBLOCK added to the shared flags and put back
};

struct Input {
  Way way;
  int found;        // the shared flags as found
  struct stat st;   // what it is, to check a new open file against
  bool packets;     // a socket of datagrams or packets: a read of 0 may be an empty one
};

// What a socket's poll shows, without a read: POLLRDHUP once its receiving
// side is shut down (nothing can come any more), POLLHUP alone for a
// connection that never was.
int shown() {
  int err = errno;  // a read's, for its failure line
  pollfd p{0, POLLRDHUP, 0};
  int revents = poll(&p, 1, 0) == 1 ? p.revents : 0;
  errno = err;
  return revents;
}

// A pseudo-terminal's master: its EIO means that the terminal side has gone,
// and opening it again would make a new terminal. Asked only when it
// matters, so that a start costs no system call for it.
bool master(const Input& in) {
  int err = errno;  // the read's, for its failure line
  unsigned int n = 0;
  bool is = S_ISCHR(in.st.st_mode) && ioctl(0, TIOCGPTN, &n) == 0;
  errno = err;
  return is;
}

// The last resort: O_NONBLOCK on the shared open file itself, every other
// flag kept, all of them put back on every exit.
bool share(Input& in) {
  if (fcntl(0, F_SETFL, in.found | O_NONBLOCK) == -1) return false;
  restore = in.found;
  in.way = Way::shared;
  return true;
}

// Input that can never be read, with the reason a read would give for it.
[[noreturn]] void unreadable(int err) {
  errno = err;
  fail("tovlek read");
}

// A socket is read by its type. A stream ends with a read of 0; a socket of
// datagrams or sequenced packets may carry empty ones, from anyone who may
// send to it, and ends only when its receiving side is shut down. A stream
// or packet socket that listens, or whose connection never was, can never
// be read; one whose connection was, and has been shut down, is at its end.
void sort_socket(Input& in) {
  int type = SOCK_STREAM;
  socklen_t len = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == -1) return;  // read as a stream
  in.packets = type != SOCK_STREAM;
  if (type != SOCK_STREAM && type != SOCK_SEQPACKET) return;
  int listening = 0;
  len = sizeof listening;
  bool listens = getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
  if (listens || (shown() & (POLLHUP | POLLRDHUP)) == POLLHUP) unreadable(ENOTCONN);
}

// What can never be watched is refused before the child exists, since
// nothing could hang it up afterwards; so is what can never be input.
Input choose() {
  Input in{};
  in.found = fcntl(0, F_GETFL);
  if (in.found == -1) fail("tovlek fcntl");
  if ((in.found & O_ACCMODE) == O_WRONLY || (in.found & O_PATH) != 0) unreadable(EBADF);
  bool known = fstat(0, &in.st) == 0;
  mode_t type = known ? in.st.st_mode & S_IFMT : S_IFMT;  // unknown: the last resort below
  if (type == S_IFDIR) unreadable(EISDIR);
  // No file type: an anonymous inode (epoll, eventfd, timerfd, signalfd,
  // inotify, pidfd...), none of which has an end; read(2)'s own word for
  // "unsuitable for reading".
  if (type == 0) unreadable(EINVAL);
  if (type == S_IFSOCK) sort_socket(in);
  if (type == S_IFREG) {
    in.way = Way::file;
  } else if ((in.found & O_NONBLOCK) != 0 || type == S_IFBLK) {
    in.way = Way::plain;
  } else if (type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR) {
    in.way = Way::trying;
  } else if (!share(in)) {
    fail("tovlek fcntl");
  }
  return in;
}

// Descriptor 0 becomes an open file of our own on the same pipe, FIFO or
// terminal, opened non-blocking, so that the shared one is never changed.
// False where /proc is missing, the open is refused, or what opens is
// another file.
bool reopen(Input& in) {
  // A FIFO open for reading and writing holds a writer of its own, so that
  // it never ends: opened again the same way, it still does.
  int mode = S_ISFIFO(in.st.st_mode) && (in.found & O_ACCMODE) == O_RDWR ? O_RDWR : O_RDONLY;
  int fd = open("/proc/self/fd/0", mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) return false;
  struct stat now {};
  bool same = fstat(fd, &now) == 0 && now.st_dev == in.st.st_dev && now.st_ino == in.st.st_ino &&
              now.st_rdev == in.st.st_rdev;
  bool moved = same && dup2(fd, 0) == 0;
  close(fd);
  if (moved) in.way = Way::own;
  return moved;
}

// RWF_NOWAIT is refused (by an old kernel, for a FIFO or a terminal, by a
// sandbox that answers EPERM): the next way, once, and watching goes on. A
// pipe, a FIFO and a terminal open again as the same file; other devices,
// a pseudo-terminal's master among them, may not.
void refused(pid_t pid, Input& in) {
  bool terminal = S_ISCHR(in.st.st_mode) && isatty(0) == 1 && !master(in);
  if ((S_ISFIFO(in.st.st_mode) || terminal) && reopen(in)) return;
  if (!share(in)) give_up(pid, "tovlek fcntl");
}

// An answer of RWF_NOWAIT's first read that says it is not to be had: any
// error but the ones a read of the file itself reports (a peer's reset or
// refusal, a terminal's EIO), which are failures or an end whatever way it
// is read.
bool refusal(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case EIO:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return false;
    default:
      return true;
  }
}

// A read that does not block, from a socket, a device or a pipe, with the
// shared open file's flags left alone. The raw call: not every C library
// wraps preadv2. Offset -1, as both halves of the split 64-bit offset, reads
// at the current position, as read does.
ssize_t read_nowait() {
  iovec iov{buf, sizeof buf};
  return syscall(SYS_preadv2, 0, &iov, 1, -1L, -1L, RWF_NOWAIT);
}

// Where reading a regular file to its end would leave the shared offset: at
// its size, where that is where its data ends (its last byte reads; a
// file of /proc or /sys may say another size), unless the offset is past
// it already. Sought there at once where more than a read is left; what
// has been added since is read as ever.
void skip(Input& in) {
  in.way = Way::plain;
  off_t at = lseek(0, 0, SEEK_CUR);
  off_t size = in.st.st_size;
  if (at != -1 && size - at > static_cast<off_t>(sizeof buf) && pread(0, buf, 1, size - 1) == 1) {
    lseek(0, 0, SEEK_END);
  }
}

// --- phase 3: the child -----------------------------------------------------

pid_t start_child(char** argv, const Signals& s) {
  // The child reports a failed exec through this close-on-exec pipe, so the
  // outcome is known before watching starts, whatever standard input holds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) == -1) fail("tovlek pipe");

  // vfork: no copy of our address space, and we sleep until the child has
  // exec'd or failed. The child only makes system calls, then leaves. Our
  // handler must not run in it (it would write our memory), so the child
  // sets back what we found before it unblocks anything.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): plain system calls on Linux
    sigaction(SIGCHLD, &s.chld, nullptr);
    for (int sig : relayed) {
      if (sigismember(&s.handled, sig) == 1) sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &s.orig, nullptr);
    close(0);
    execv(argv[1], argv + 1);
    (void)!write(report[1], &errno, sizeof errno);
    _exit(127);
  }
  int err = errno;  // vfork's, for its line
  close(report[1]);
  if (pid == -1) {
    close(report[0]);
    errno = err;
    fail("tovlek vfork");
  }
  err = 0;
  ssize_t got;
  do got = read(report[0], &err, sizeof err);
  while (got == -1 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    int status;
    waitpid(pid, &status, 0);
    errno = err;
    fail("tovlek execv");
  }
  return pid;
}

// --- phase 4: watching ---------------------------------------------------------

// Reads standard input until it is empty for now, or a signal wants looking
// at. True at its end. The handled signals are open meanwhile, so the flags
// are looked at after every read: endless input cannot hold back the
// child's end or a relay, and a read that blocks is interrupted.
bool drain(pid_t pid, Input& in) {
  if (in.way == Way::file) skip(in);
  bool came = false;  // a read has taken something since the wake-up
  for (;;) {
    bool nowait = in.way == Way::trying || in.way == Way::nowait;
    ssize_t nread = nowait ? read_nowait() : read(0, buf, sizeof buf);
    if (in.way == Way::trying) {
      if (nread == -1 && refusal(errno)) {
        refused(pid, in);
        continue;
      }
      if (nread != -1 || errno != EINTR) in.way = Way::nowait;
    }
    if (nread == -1 && errno == EIO && master(in)) return true;
    if (in.packets) {
      // A read of 0 is an empty datagram or packet; a wake-up with nothing
      // to read may be the receiving side shut down, which nothing follows.
      bool idle = nread == 0 || (nread == -1 && errno == EAGAIN && !came);
      if (idle && (shown() & POLLRDHUP) != 0) return true;
    } else if (nread == 0) {
      return true;
    }
    came = came || nread >= 0;
    if (exited == 1 || sent != 0 || struck != 0) return false;
    if (nread >= 0 || errno == EINTR) continue;
    if (errno == EAGAIN) return false;
    give_up(pid, "tovlek read");
  }
}

// Each pass starts with every handled signal blocked and acts on what the
// handler saw: signals go on to the child, then the child's end is looked
// at, and only then the end of input, so a child that has ended has its
// status relayed.
[[noreturn]] void watch(pid_t pid, Input& in, const Signals& s) {
  int status;
  int nfds;
  fd_set fdset_r;
  fd_set fdset_e;
  int heard = 0;       // the terminal's signals that the kernel sent us
  bool ended = false;  // standard input reached end of file
  for (;;) {
    if (struck != 0) {
      // The kernel sent a terminal's signal to its foreground group, ours: a
      // child still in it has it already, one that has left it gets it from
      // us. (Sent to us alone, as the leader of a hung-up terminal's
      // session, it reaches a child in our group only by the end of input
      // that the hung-up terminal then gives.)
      bool apart = getpgid(pid) != getpgrp();
      for (int sig : relayed) {
        if (apart && (struck & bit(sig)) != 0) kill(pid, sig);
      }
      heard |= struck;
      struck = 0;
    }
    if (sent != 0) {
      for (int sig : relayed) {
        if ((sent & bit(sig)) != 0) kill(pid, sig);
      }
      sent = 0;
    }
    if (exited == 1) {
      // Cleared first, so a change of state after the wait sets it again.
      exited = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) pass_on(status, heard);
    }
    if (ended) {
      hang_up(pid);
      leave(0);
    }

    FD_ZERO(&fdset_r);
    FD_ZERO(&fdset_e);
    FD_SET(0, &fdset_r);
    FD_SET(0, &fdset_e);
    // The exception set too: whatever the descriptor reports wakes us, and
    // the read that follows says what it was. EAGAIN, which Linux does not
    // return here (it says ENOMEM), is retried like EINTR, as POSIX allows.
    nfds = pselect(1, &fdset_r, nullptr, &fdset_e, nullptr, &s.waitmask);
    if (nfds == -1) {
      if (errno == EINTR || errno == EAGAIN) continue;
      give_up(pid, "tovlek select");
    }
    sigprocmask(SIG_SETMASK, &s.waitmask, nullptr);
    ended = drain(pid, in);
    sigprocmask(SIG_BLOCK, &s.handled, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  Signals s{};
  install_handlers(s);
  Input in = choose();
  pid_t pid = start_child(argv, s);
  watch(pid, in, s);
}
