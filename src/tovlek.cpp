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
// watched is refused before the child exists, a failure to watch it
// afterwards hangs the child up before tovlek exits, and a signal that would
// end tovlek hangs the child up first. Only a SIGKILL of tovlek, or a fault
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), leaves the child
// on its own.
//
// Signals: every other signal that a process sends goes on to the child, one
// instance at a time, unless it was found ignored or blocked. A job-control
// stop stops tovlek too, after the child. One the kernel generated for the
// terminal's foreground group has reached the child too while it shares our
// process group, and goes on to it only once it has left the group (or, for
// the hang-up of a terminal whose session we lead, always); a child ended by
// such a signal ends tovlek by the same signal. Any other signal the kernel
// generates for us alone (SIGXCPU at a CPU limit) hangs the child up, then
// ends tovlek by that signal. tovlek never dumps core.
//
// Exit status:
//   0        standard input reached end of file; SIGHUP, then SIGCONT, was
//            sent to the child
//   0-255    the child exited with that status
//   128+N    the child was ended by signal N
//   1        the command could not be executed, the child could not be
//            created (vfork or pipe), its signals could not be set up, the
//            hang-up was refused (kill), or standard input or the child
//            could not be watched (fcntl, select, read or waitpid; a line
//            on stderr)
//   2        no command named (the usage line on stderr)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Some C libraries (musl 1.2.3) lack the flag; the kernel's value, from
// linux/fs.h, which such a library's headers do not carry.
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

namespace {

// Set by the handler, read and cleared by the loop with every handled signal
// blocked, so that no update made between the read and the clear is lost.
volatile sig_atomic_t exited = 0;       // SIGCHLD: the child changed state
volatile sig_atomic_t stop_sent = 0;    // a job-control stop a process sent us: its number
volatile sig_atomic_t stop_struck = 0;  // one the kernel generated (the terminal's)

// The stops have a handler, not the signalfd: blocked, SIGTTIN would turn a
// read of the terminal from the background into EIO instead of a stop.
constexpr int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// Never relayed: a fault is tovlek's own, and blocking one is no defence.
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// A set of signals as the kernel takes it: bit N-1 for signal N. The C
// libraries keep a few real-time signals out of their own sets and masks
// (glibc filters them out of every mask it sets), but with no threads we
// need none of them, and one sent to us must not be fatal: the masks go to
// the kernel as they are.
using Mask = uint64_t;
static_assert(NSIG - 1 <= 64, "every signal has a bit");
constexpr Mask bit(int sig) { return Mask{1} << (sig - 1); }
constexpr bool has(Mask m, int sig) { return (m & bit(sig)) != 0; }

int setmask(int how, Mask set, Mask* old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set));
}

// The C library's form of a mask, for the calls that pass it on untouched:
// its first 64 bits are the kernel's on every architecture we build (one
// 64-bit word, or two 32-bit words, low first, on little-endian ones).
sigset_t as_set(Mask m) {
  sigset_t set;
  sigemptyset(&set);
  memcpy(&set, &m, sizeof m);
  return set;
}

// What is read goes here and is never looked at, and so do the signalfd's
// records. Not on the stack: the data page is written anyway, and a smaller
// frame keeps the stack a page shorter in each of the thousands of
// instances that may run at once. 1 KiB a read: the drain's CPU cost.
alignas(signalfd_siginfo) char buf[1024];

// The shared flags of standard input, to put back on every exit once we
// have added O_NONBLOCK to them; -1 while they are untouched.
int restore = -1;

// Every handled signal is blocked while it runs (sa_mask), so the handler
// never interrupts itself.
extern "C" void sighandler(int sig, siginfo_t* info, void* /*context*/) {
  if (sig == SIGCHLD) {
    exited = 1;
  } else if (info->si_code == SI_KERNEL) {
    stop_struck = sig;
  } else {
    stop_sent = sig;
  }
}

constexpr char usage[] = "usage: tovlek bin args...\n";

void put_back() {
  if (restore != -1) fcntl(0, F_SETFL, restore);
  restore = -1;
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

// A failure line, then status 1. Once the child runs, give_up hangs it up
// first.
[[noreturn]] void fail(const char* what) {
  const char* reason = strerror(errno);  // before put_back, which may change errno
  put_back();
  say(what, reason);
  _exit(1);
}

// SIGCONT after SIGHUP: a stopped child takes the hang-up only once it runs,
// and nobody else may be left to continue it. A running one ignores SIGCONT.
// Returns 0, or the errno of a SIGHUP that the kernel refused (a child that
// changed its real user ID); one already gone has been hung up.
int hang_up(pid_t pid) {
  int err = kill(pid, SIGHUP) == -1 && errno != ESRCH ? errno : 0;
  kill(pid, SIGCONT);
  return err;
}

// Once the child runs, a failure to watch hangs it up first: it must not run
// on with nobody to hang it up. The failure's line is the one written.
[[noreturn]] void give_up(pid_t pid, const char* what) {
  int err = errno;
  hang_up(pid);
  errno = err;
  fail(what);
}

// Dies of `sig`, as the shell's own command would have, so that a shell
// sees the interrupt and stops its script; with no core file of ours, which
// would replace the child's.
[[noreturn]] void die(int sig) {
  put_back();
  prctl(PR_SET_DUMPABLE, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  (void)raise(sig);  // pending until unblocked just below
  setmask(SIG_UNBLOCK, bit(sig), nullptr);
  _exit(128 + sig);
}

// The child's end as our own. Ended by a signal: 128+N, as the shell reports
// it, never a success; or, for a terminal's signal that the kernel sent us
// too, death by the same signal.
[[noreturn]] void pass_on(int status, Mask heard) {
  if (!WIFSIGNALED(status)) leave(WEXITSTATUS(status));
  if (has(heard, WTERMSIG(status))) die(WTERMSIG(status));
  leave(128 + WTERMSIG(status));
}

// --- phase 1: the signals ----------------------------------------------------

struct Signals {
  Mask orig;              // the mask we were started with: the child's
  Mask handled;           // blocked but inside the waits: all we catch or relay
  Mask waitmask;          // inside the waits: SIGCHLD and the caught stops open
  sigset_t waitset;       // ppoll's: the same but SIGCHLD, which comes through the signalfd
  Mask caught;            // the stops that have our handler
  Mask looked;            // relayed signals whose disposition as found is known
  Mask ignored;           // ... and which were found ignored
  struct sigaction chld;  // SIGCHLD as found: the child's
  int sfd;                // the signalfd of the relayed signals and SIGCHLD
};

// Every signal a process can send is blocked first of all (with SIGCHLD
// caught), before the child exists, so that none is fatal from then on and
// one sent meanwhile waits for the child. The relayed ones are read from a signalfd, each instance
// with its sender: one system call for the lot, where catching each would
// cost one apiece at every start. A signal found blocked stays blocked and
// is not relayed; one found ignored stays ignored for the child, and is
// dropped when it comes (its disposition is looked at then, not here).
// No SA_RESTART: a read that blocks must return when the child ends.
void install_handlers(Signals& s) {
  s.handled = ~Mask{0} >> (64 - (NSIG - 1));
  for (int sig : faults) s.handled &= ~bit(sig);
  s.handled &= ~(bit(SIGKILL) | bit(SIGSTOP));
  // The handler runs on a stack of its own, so that a tiny stack limit
  // cannot make its frame a fault. Mapped, not in .bss, where it would push
  // the C library's data onto a page of its own in every instance: its
  // pages cost nothing until a handler runs.
  stack_t alt{};
  alt.ss_size = 1 << 16;
  alt.ss_sp = mmap(nullptr, alt.ss_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (alt.ss_sp == MAP_FAILED || sigaltstack(&alt, nullptr) == -1) fail("tovlek sigaltstack");
  struct sigaction catcher {};
  catcher.sa_sigaction = sighandler;
  catcher.sa_mask = as_set(s.handled);
  catcher.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Before the block: musl unblocks its own signals at the first handler.
  if (sigaction(SIGCHLD, &catcher, &s.chld) == -1) fail("tovlek sigaction");
  setmask(SIG_BLOCK, s.handled, &s.orig);
  s.caught = 0;
  for (int sig : stops) {
    if (has(s.orig, sig)) continue;
    struct sigaction was {};
    if (sigaction(sig, &catcher, &was) == -1) fail("tovlek sigaction");
    if (was.sa_handler == SIG_IGN) {
      sigaction(sig, &was, nullptr);
    } else {
      s.caught |= bit(sig);
    }
  }
  s.waitmask = (s.handled | s.orig) & ~bit(SIGCHLD) & ~s.caught;
  // ppoll keeps SIGCHLD blocked, so that the child's end wakes it through
  // the signalfd: a handler's first frame would fault in a page of the
  // alternate stack at every exit. The drain and the snooze, which it must
  // cut short, still open it.
  s.waitset = as_set(s.waitmask | bit(SIGCHLD));
  Mask relayed = s.handled & ~s.orig & ~bit(SIGCHLD);
  for (int sig : stops) relayed &= ~bit(sig);
  s.looked = 0;
  s.ignored = 0;
  sigset_t relayset = as_set(relayed | bit(SIGCHLD));
  s.sfd = signalfd(-1, &relayset, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s.sfd >= 0 && s.sfd <= 2) {
    // Not in a hole of the standard three: that one is still standard
    // input, output or error to whoever looks.
    int high = fcntl(s.sfd, F_DUPFD_CLOEXEC, 3);
    close(s.sfd);
    s.sfd = high;
  }
  if (s.sfd == -1) fail("tovlek signalfd");
}

// --- phase 2: how standard input is read -------------------------------------

// Standard input's open file is shared with whoever started us (a shell's
// terminal, a script's pipe), and O_NONBLOCK on it would make their reads
// fail, so each kind is read the way that leaves its flags alone.
enum class Way {
  plain,     // read(2) as it is: files never block, and a non-blocking input is left so
  file,      // a regular file: its end sought at the first wake-up, then read(2)
  trying,    // preadv2 with RWF_NOWAIT, until its first answer: taken or refused
  nowait,    // preadv2 with RWF_NOWAIT: pipes, sockets, devices
  own,       // read(2) of an open file of our own, opened again non-blocking
  dontwait,  // recv(2) with MSG_DONTWAIT: a socket whose RWF_NOWAIT would not do
  shared,    // read(2), with O_NONBLOCK added to the shared flags and put back
};

struct Input {
  Way way;
  int found;        // the shared flags as found
  struct stat st;   // what it is, to check a new open file against
  int empty;        // wake-ups in a row that found nothing to read: see pause_after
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

// That many empty wake-ups in a row is input that cannot be waited on: a
// device with no poll method, a sandbox that answers "again" or EINTR for
// ever, or another reader of the same pipe or terminal that keeps taking
// the data first.
constexpr int kEmpty = 16;

// Such input is left out of the wait for a pause, then read whatever ended
// it: 1 ms, doubling with each empty wake-up after that, at most 250 ms. So
// it costs a few wake-ups a second, its end is seen within 250 ms, and the
// child's end and every relayed signal still end the wait at once. Data
// read ends the pauses.
timespec pause_after(int empty) {
  int n = empty - kEmpty;
  long ms = n < 8 ? 1L << n : 250;
  return {0, ms * 1000000};
}

// One more wake-up that found nothing, counted no further than the longest
// pause needs.
void found_nothing(Input& in) {
  if (in.empty < kEmpty + 8) in.empty++;
}

// A pseudo-terminal's master: its EIO means that the terminal side has gone,
// and opening it again would make a new terminal. Asked only when it
// matters, so that a start costs no system call for it.
bool pty_master(const Input& in) {
  int err = errno;  // the read's, for its failure line
  unsigned int n = 0;
  bool is = S_ISCHR(in.st.st_mode) && ioctl(0, TIOCGPTN, &n) == 0;
  errno = err;
  return is;
}

// The last resort: O_NONBLOCK on the shared open file itself, every other
// flag of `flags` kept, all of them put back on every exit and before every
// stop.
bool share(Input& in, int flags) {
  if (fcntl(0, F_SETFL, flags | O_NONBLOCK) == -1) return false;
  restore = flags;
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
  } else if (!share(in, in.found)) {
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
// sandbox that answers EPERM), or says "again" for ever: the next way, once,
// and watching goes on. A socket has a non-blocking read of its own; a
// pipe, a FIFO and a terminal open again as the same file; other devices,
// a pseudo-terminal's master among them, may not.
void next_way(pid_t pid, Input& in) {
  if (S_ISSOCK(in.st.st_mode)) {
    in.way = Way::dontwait;
    return;
  }
  bool terminal = S_ISCHR(in.st.st_mode) && isatty(0) == 1 && !pty_master(in);
  if ((S_ISFIFO(in.st.st_mode) || terminal) && reopen(in)) return;
  if (!share(in, in.found)) give_up(pid, "tovlek fcntl");
}

// An answer of RWF_NOWAIT's first read that says it is not to be had: any
// error but the ones a read of the file itself reports (a peer's reset or
// refusal, a terminal's EIO), which are failures or an end whatever way it
// is read.
bool refuses_nowait(int err) {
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

// One read of standard input, the way it is read now. RWF_NOWAIT is on
// trial until its first answer: kept, unless that answer refuses it, when
// the next way is taken, once, and read with.
ssize_t read_input(pid_t pid, Input& in) {
  if (in.way == Way::dontwait) return recv(0, buf, sizeof buf, MSG_DONTWAIT);
  if (in.way != Way::trying && in.way != Way::nowait) return read(0, buf, sizeof buf);
  ssize_t nread = read_nowait();
  if (in.way == Way::trying) {
    if (nread == -1 && refuses_nowait(errno)) {
      next_way(pid, in);
      return read(0, buf, sizeof buf);
    }
    if (nread != -1 || errno != EINTR) in.way = Way::nowait;
  }
  return nread;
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
    for (int sig : stops) {
      if (has(s.caught, sig)) sigaction(sig, &dfl, nullptr);
    }
    setmask(SIG_SETMASK, s.orig, nullptr);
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
// at. True at its end. SIGCHLD and the stops are open meanwhile, so their
// flags are looked at after every read, and a read that blocks is
// interrupted; the relayed signals wait in the signalfd, which the loop
// looks at after a bounded number of reads, so that endless input cannot
// hold back the child's end or a relay.
bool drain(pid_t pid, Input& in) {
  if (in.way == Way::file) skip(in);
  bool came = false;  // a read has taken something since the wake-up
  for (int reads = 0;; reads++) {
    ssize_t nread = read_input(pid, in);
    if (nread == -1 && errno == EIO && pty_master(in)) return true;
    if (in.packets) {
      // A read of 0 is an empty datagram or packet; a wake-up with nothing
      // to read may be the receiving side shut down, which nothing follows.
      bool idle = nread == 0 || (nread == -1 && errno == EAGAIN && !came);
      if (idle && (shown() & POLLRDHUP) != 0) return true;
    } else if (nread == 0) {
      return true;
    }
    came = came || nread >= 0;
    if (exited == 1 || stop_sent != 0 || stop_struck != 0) return false;
    if (nread >= 0) in.empty = 0;
    // An EINTR with no flag set is no handler's: a sandbox's answer, which
    // is read again, but takes nothing.
    if (nread >= 0 || errno == EINTR) {
      if (reads < 64) continue;
      if (!came) found_nothing(in);
      return false;
    }
    if (errno == EAGAIN) {
      if (!came) found_nothing(in);
      // "Again" for ever while the wait says readable: another reader, or a
      // sandbox's answer to RWF_NOWAIT, which the next way may get past.
      if (in.empty == kEmpty && in.way == Way::nowait) next_way(pid, in);
      return false;
    }
    give_up(pid, "tovlek read");
  }
}

// A signal from the kernel to the terminal's foreground group (or, with
// SIGCONT, beside a hang-up), as opposed to one meant for us alone.
bool for_the_group(int sig) {
  switch (sig) {
    case SIGINT:
    case SIGQUIT:
    case SIGHUP:
    case SIGWINCH:
    case SIGCONT:
    case SIGURG:
      return true;
    default:
      return false;
  }
}

// The kernel sent a signal to its foreground group, ours: a child still in
// it has it already, one that has left it gets it from us.
bool apart(pid_t pid) { return getpgid(pid) != getpgrp(); }

// One relayed signal as the signalfd gave it. `heard` gathers the
// terminal's signals that the kernel sent us, which we die of if the child
// does.
void relay(pid_t pid, Signals& s, const signalfd_siginfo& si, Mask& heard) {
  int sig = static_cast<int>(si.ssi_signo);
  if (!has(s.looked, sig)) {
    struct sigaction was {};
    sigaction(sig, nullptr, &was);
    s.looked |= bit(sig);
    if (was.sa_handler == SIG_IGN) s.ignored |= bit(sig);
  }
  if (has(s.ignored, sig)) return;
  if (si.ssi_code == SI_KERNEL && for_the_group(sig)) {
    // The hang-up of a terminal whose session we lead comes to us alone.
    bool alone = sig == SIGHUP && getsid(0) == getpid();
    if (alone || apart(pid)) kill(pid, sig);
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGHUP) heard |= bit(sig);
  } else if (si.ssi_code == SI_KERNEL) {
    // Meant for us alone (SIGXCPU at our CPU limit): our end is coming.
    hang_up(pid);
    die(sig);
  } else if (si.ssi_code == SI_QUEUE) {
    sigval value{};
    // An opaque word, passed on whole.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(si.ssi_ptr));
    sigqueue(pid, sig, value);
  } else {
    kill(pid, sig);
  }
}

// Every relayed signal waiting in the signalfd, in the order they came, and
// the SIGCHLD that ppoll left there, taken as the handler takes it.
void take_signals(pid_t pid, Signals& s, Mask& heard) {
  for (;;) {
    ssize_t got = read(s.sfd, buf, sizeof buf);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1 && errno == EAGAIN) return;
    if (got <= 0) give_up(pid, "tovlek signalfd");
    for (size_t at = 0; at + sizeof(signalfd_siginfo) <= static_cast<size_t>(got);
         at += sizeof(signalfd_siginfo)) {
      signalfd_siginfo si;
      memcpy(&si, buf + at, sizeof si);
      if (si.ssi_signo == SIGCHLD) {
        exited = 1;
      } else {
        relay(pid, s, si, heard);
      }
    }
    // A read short of the buffer took all there was; what comes after it
    // wakes the next ppoll.
    if (static_cast<size_t>(got) < sizeof buf) return;
  }
}

// After a stop, the last resort again, on the flags as they are now: who ran
// meanwhile may have changed them. Found non-blocking, they are left alone,
// and nothing is to be put back.
void share_again(pid_t pid, Input& in) {
  int flags = fcntl(0, F_GETFL);
  if (flags == -1 || ((flags & O_NONBLOCK) == 0 && !share(in, flags))) give_up(pid, "tovlek fcntl");
}

// A job-control stop goes on to the child, then stops us, so that both are
// paused; the SIGCONT that wakes us goes on through the signalfd. We stop by
// the signal itself at its default, so that the kernel's rules for it hold
// for us as for the child (none stops a process group that is orphaned),
// and a shell sees which stop it was.
void take_stop(pid_t pid, Input& in) {
  int sent = stop_sent;
  int struck = stop_struck;
  stop_sent = 0;
  stop_struck = 0;
  if (sent != 0) kill(pid, sent);
  if (struck != 0 && apart(pid)) kill(pid, struck);
  int sig = sent != 0 ? sent : struck;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ours {};
  sigaction(sig, &dfl, &ours);
  put_back();  // whoever runs while we are stopped sees the flags as found
  (void)raise(sig);  // pending until unblocked just below, where it stops us
  setmask(SIG_UNBLOCK, bit(sig), nullptr);
  setmask(SIG_BLOCK, bit(sig), nullptr);
  sigaction(sig, &ours, nullptr);
  if (in.way == Way::shared) share_again(pid, in);
}

// A wait that cannot sleep its pause (a sandbox that answers it EINTR at
// once) sleeps it here, with the child's end and the stops open; a relayed
// signal waits for the pause's end.
void snooze(const timespec& pause, const Signals& s) {
  setmask(SIG_SETMASK, s.waitmask, nullptr);
  nanosleep(&pause, nullptr);
  setmask(SIG_BLOCK, s.handled, nullptr);
}

// Each pass starts with every handled signal blocked and acts on what came:
// signals go on to the child, then the child's end is looked at, and only
// then the end of input, so a child that has ended has its status relayed.
[[noreturn]] void watch(pid_t pid, Input& in, Signals& s) {
  int status;
  int nfds;
  // The exception condition too: whatever the descriptor reports wakes us,
  // and the read that follows says what it was. poll, not select: the
  // signalfd may be a descriptor above FD_SETSIZE.
  pollfd fds[2] = {{0, POLLIN | POLLPRI, 0}, {s.sfd, POLLIN, 0}};
  // But not a socket's urgent data, which no read takes: it would wake us
  // with nothing to read for as long as it waits.
  if (S_ISSOCK(in.st.st_mode)) fds[0].events = POLLIN;
  Mask heard = 0;
  bool ended = false;  // standard input reached end of file
  // Process 1 of a PID namespace: its exit would SIGKILL the child, so it
  // waits for the child after the hang-up, and every orphan the namespace
  // gives it is its to reap.
  bool init = getpid() == 1;
  bool hung = false;  // hung up at the end of input: waiting for the child
  for (;;) {
    // Before the child's end too: a terminal's signal reached us before the
    // child could die of it, but the wait may have ended on SIGCHLD first.
    if (fds[1].revents != 0 || exited == 1) take_signals(pid, s, heard);
    if (stop_sent != 0 || stop_struck != 0) take_stop(pid, in);
    if (exited == 1) {
      // Cleared first, so a change of state after the wait sets it again.
      exited = 0;
      pid_t got;
      do got = waitpid(init ? -1 : pid, &status, WNOHANG);
      while (got > 0 && got != pid);  // orphans, as process 1
      if (got == pid && hung) leave(0);
      if (got == pid) pass_on(status, heard);
      if (got == -1 && errno != ECHILD && errno != EINTR) give_up(pid, "tovlek waitpid");
    }
    if (ended && !hung) {
      if (int err = hang_up(pid)) {
        errno = err;
        fail("tovlek kill");
      }
      if (!init) leave(0);
      hung = true;
      in.empty = 0;  // from now on, only the wait's own empty wake-ups count
    }

    // Input is over once hung up: only the child and signals are watched.
    bool pausing = in.empty >= kEmpty;
    timespec pause = pause_after(in.empty);
    fds[0].fd = hung || pausing ? -1 : 0;
    fds[0].revents = 0;
    fds[1].revents = 0;
    nfds = ppoll(fds, 2, pausing ? &pause : nullptr, &s.waitset);
    if (nfds == -1) {
      // EAGAIN, which Linux does not return here (it says ENOMEM), is
      // retried like EINTR, as POSIX allows. An EINTR with no handler run
      // is none: a sandbox's answer, an empty wake-up, and a wait that
      // cannot sleep its pause, which another call sleeps instead.
      if (errno != EINTR && errno != EAGAIN) give_up(pid, "tovlek select");
      bool spurious = exited == 0 && stop_sent == 0 && stop_struck == 0;
      if (spurious && pausing) {
        snooze(pause, s);
      } else if (spurious) {
        found_nothing(in);
      }
      if (!pausing) continue;
    } else if (!pausing && fds[0].revents == 0) {
      continue;
    }
    if (hung) {
      if (nfds == 0) in.empty = 0;  // the pause was slept: the wait works
      continue;
    }
    setmask(SIG_SETMASK, s.waitmask, nullptr);
    ended = drain(pid, in);
    setmask(SIG_BLOCK, s.handled, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // A reader gone, or a file at its size limit, must not turn status 2
    // into death by SIGPIPE or SIGXFSZ.
    setmask(SIG_BLOCK, bit(SIGPIPE) | bit(SIGXFSZ), nullptr);
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  Signals s{};
  install_handlers(s);
  Input in = choose();
  pid_t pid = start_child(argv, s);
  watch(pid, in, s);
}
