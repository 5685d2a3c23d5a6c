// Standard input: see input.h. How each kind ends, and what it costs to
// read, is the man page's DESCRIPTION and CAVEATS.
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "signals.h"

// Some C libraries (musl 1.2.3) lack the flag; the kernel's value, from
// linux/fs.h, which such a library's headers do not carry.
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif

namespace tovlek {
namespace {

// That many empty wake-ups in a row is input that cannot be waited on: a
// device with no poll method, a sandbox that answers "again" or EINTR for
// ever, or another reader of the same pipe or terminal that keeps taking
// the data first.
constexpr int kEmpty = 16;

// What a socket's poll shows, without a read: POLLRDHUP once its receiving
// side is shut down (nothing can come any more), POLLHUP alone for a
// connection that never was.
int peek_socket() {
  pollfd p{0, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// A pseudo-terminal's master: its EIO means that the terminal side has gone,
// and opening it again would make a new terminal. Asked only when it
// matters, so that a start costs no system call for it.
bool pty_master(const Input& in) {
  unsigned int n = 0;
  return S_ISCHR(in.st.st_mode) && ioctl(0, TIOCGPTN, &n) == 0;
}

// The last resort: O_NONBLOCK on the shared open file itself, every other
// flag of `flags` kept, and all of them owed back.
bool add_nonblock(int flags) {
  if (fcntl(0, F_SETFL, flags | O_NONBLOCK) == -1) return false;
  owe_flags(flags);
  return true;
}

// A socket is read by its type. A stream ends with a read of 0; a socket of
// datagrams or sequenced packets may carry empty ones, from anyone who may
// send to it, and ends only when its receiving side is shut down. A stream
// or packet socket that listens, or whose connection never was, can never
// be read; one whose connection was, and has been shut down, is at its end.
Fault sort_socket(Input& in) {
  int type = SOCK_STREAM;
  socklen_t len = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == -1) return {};  // read as a stream
  in.packets = type != SOCK_STREAM;
  if (type != SOCK_STREAM && type != SOCK_SEQPACKET) return {};
  int listening = 0;
  len = sizeof listening;
  bool listens = getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
  if (listens || (peek_socket() & (POLLHUP | POLLRDHUP)) == POLLHUP) return {"tovlek read", ENOTCONN};
  return {};
}

// Descriptor 0 becomes an open file of our own on the same pipe, FIFO or
// terminal, opened non-blocking, so that the shared one is never changed.
// False where /proc is missing, the open is refused, or what opens is
// another file.
bool reopen(const Input& in) {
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
  return moved;
}

// Why the way of reading moves on.
enum class Move {
  sought,   // a regular file's end has been sought: read(2) from now on
  kept,     // RWF_NOWAIT's first answer takes it
  refused,  // ... or refuses it, or it says "again" or EINTR for ever
};

// The one place where the way of reading changes, once choose_way() has set
// it. Refused, RWF_NOWAIT makes way for the next way, once: a socket has a
// non-blocking read of its own; a pipe, a FIFO and a terminal open again
// as the same file; other devices, a pseudo-terminal's master among them,
// may not, and take the last resort.
Fault move_on(Input& in, Move why) {
  if (why == Move::sought) {
    in.way = Way::plain;
  } else if (why == Move::kept) {
    in.way = Way::nowait;
  } else if (S_ISSOCK(in.st.st_mode)) {
    in.way = Way::dontwait;
  } else if ((S_ISFIFO(in.st.st_mode) || (S_ISCHR(in.st.st_mode) && isatty(0) == 1 && !pty_master(in))) &&
             reopen(in)) {
    in.way = Way::own;
  } else if (add_nonblock(in.found)) {
    in.way = Way::shared;
  } else {
    return {"tovlek fcntl", errno};
  }
  return {};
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

// A read as input is read now. RWF_NOWAIT leaves the shared open file's
// flags alone; the raw call, since not every C library wraps preadv2.
// Offset -1, as both halves of the split 64-bit offset, reads at the
// current position, as read does.
ssize_t read_now(const Input& in) {
  if (in.way == Way::dontwait) return recv(0, buf, sizeof buf, MSG_DONTWAIT);
  if (in.way != Way::trying && in.way != Way::nowait) return read(0, buf, sizeof buf);
  iovec iov{buf, sizeof buf};
  return syscall(SYS_preadv2, 0, &iov, 1, -1L, -1L, RWF_NOWAIT);
}

// What one read got.
enum class Got {
  data,     // something, an empty datagram included
  again,    // EINTR with no handler run: a sandbox's answer, read again
  nothing,  // nothing for now (EAGAIN)
  end,
  failed,
};

struct Read {
  Got got;
  Fault fault;
};

// One read of standard input. RWF_NOWAIT is on trial until its first
// answer: kept, unless that answer refuses it, when the next way is taken,
// once, and read with. `came`: a read of this wake-up has taken something.
Read read_once(Input& in, bool came) {
  ssize_t nread = read_now(in);
  int err = nread == -1 ? errno : 0;
  if (in.way == Way::trying && nread == -1 && refuses_nowait(err)) {
    if (Fault f = move_on(in, Move::refused)) return {Got::failed, f};
    nread = read_now(in);
    err = nread == -1 ? errno : 0;
  } else if (in.way == Way::trying && err != EINTR) {
    move_on(in, Move::kept);
  }
  if (err == EIO && pty_master(in)) return {Got::end, {}};
  if (in.packets) {
    // A read of 0 is an empty datagram or packet; a wake-up with nothing
    // to read may be the receiving side shut down, which nothing follows.
    bool idle = nread == 0 || (err == EAGAIN && !came);
    if (idle && (peek_socket() & POLLRDHUP) != 0) return {Got::end, {}};
  } else if (nread == 0) {
    return {Got::end, {}};
  }
  if (nread >= 0) return {Got::data, {}};
  if (err == EINTR) return {Got::again, {}};
  if (err == EAGAIN) return {Got::nothing, {}};
  return {Got::failed, {"tovlek read", err}};
}

// Where reading a regular file to its end would leave the shared offset: at
// its size, where that is where its data ends (its last byte reads; a
// file of /proc or /sys may say another size), unless the offset is past
// it already. Sought there at once where more than a read is left; what
// has been added since is read as ever.
void seek_to_end(const Input& in) {
  off_t at = lseek(0, 0, SEEK_CUR);
  off_t size = in.st.st_size;
  if (at != -1 && size - at > static_cast<off_t>(sizeof buf) && pread(0, buf, 1, size - 1) == 1) {
    lseek(0, 0, SEEK_END);
  }
}

}  // namespace

Fault choose_way(Input& in) {
  in = Input{};
  in.found = fcntl(0, F_GETFL);
  if (in.found == -1) return {"tovlek fcntl", errno};
  if ((in.found & O_ACCMODE) == O_WRONLY || (in.found & O_PATH) != 0) return {"tovlek read", EBADF};
  bool known = fstat(0, &in.st) == 0;
  mode_t type = known ? in.st.st_mode & S_IFMT : S_IFMT;  // unknown: the last resort below
  if (type == S_IFDIR) return {"tovlek read", EISDIR};
  // No file type: an anonymous inode (epoll, eventfd, timerfd, signalfd,
  // inotify, pidfd...), none of which has an end; read(2)'s own word for
  // "unsuitable for reading".
  if (type == 0) return {"tovlek read", EINVAL};
  if (type == S_IFSOCK) {
    if (Fault f = sort_socket(in)) return f;
  }
  if (type == S_IFREG) {
    in.way = Way::file;
  } else if ((in.found & O_NONBLOCK) != 0 || type == S_IFBLK) {
    in.way = Way::plain;
  } else if (type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR) {
    in.way = Way::trying;
  } else {
    return move_on(in, Move::refused);  // no other way reads it: the last resort
  }
  return {};
}

// The exception condition too: whatever the descriptor reports wakes us,
// and the read that follows says what it was. But not a socket's urgent
// data, which no read takes: it would wake us with nothing to read for as
// long as it waits.
short events_of(const Input& in) { return S_ISSOCK(in.st.st_mode) ? POLLIN : POLLIN | POLLPRI; }

bool pausing(const Input& in) { return in.empty >= kEmpty; }

// 1 ms, doubling with each empty wake-up after that, at most 250 ms: a few
// wake-ups a second, and the end seen within 250 ms. Data read ends the
// pauses.
timespec pause_of(const Input& in) {
  int n = in.empty > kEmpty ? in.empty - kEmpty : 0;
  long ms = n < 8 ? 1L << n : 250;
  return {0, ms * 1000000};
}

// Counted no further than the longest pause needs.
void found_nothing(Input& in) {
  if (in.empty < kEmpty + 8) in.empty++;
}

// The handler's flags are looked at after every read, and a read that
// blocks (the shared flags made blocking again by another holder) is
// interrupted by them; the relayed signals wait in the signalfd, which the
// loop looks at after a bounded number of reads.
Drained drain(Input& in) {
  if (in.way == Way::file) {
    seek_to_end(in);
    move_on(in, Move::sought);
  }
  bool came = false;
  for (int reads = 0;; reads++) {
    Read r = read_once(in, came);
    if (r.got == Got::end) return {true, {}};
    came = came || r.got == Got::data;
    if (flagged()) return {};
    if (r.got == Got::failed) return {false, r.fault};
    if (r.got == Got::data) in.empty = 0;
    if ((r.got == Got::data || r.got == Got::again) && reads < 64) continue;
    if (came) return {};
    found_nothing(in);
    // RWF_NOWAIT that says "again" or EINTR for ever while the wait says
    // readable: another reader, or a sandbox's answer, which the next way
    // may get past.
    bool trial = in.way == Way::trying || in.way == Way::nowait;
    if (in.empty == kEmpty && trial) return {false, move_on(in, Move::refused)};
    return {};
  }
}

// On the flags as they are now: who ran meanwhile may have changed them.
// Found non-blocking, they are left alone, and nothing is owed.
Fault after_stop(Input& in) {
  if (in.way != Way::shared) return {};
  int flags = fcntl(0, F_GETFL);
  if (flags == -1 || ((flags & O_NONBLOCK) == 0 && !add_nonblock(flags))) return {"tovlek fcntl", errno};
  return {};
}

}  // namespace tovlek
