// Signals: the handler and its flags, the signalfd, and the relay. See
// signals.h; the rules for a terminal's signals are the man page's SIGNALS.
#include "signals.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tovlek {

volatile sig_atomic_t exited = 0;
volatile sig_atomic_t stop_sent = 0;
volatile sig_atomic_t stop_struck = 0;

namespace {

// Never relayed: a fault is tovlek's own, and blocking one is no defence.
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

}  // namespace

alignas(signalfd_siginfo) char buf[1024];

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

// Every signal a process can send is blocked first of all (with SIGCHLD
// caught), before the child exists, so that none is fatal from then on and
// one sent meanwhile waits for the child. The relayed ones are read from a
// signalfd, each instance with its sender: one system call for the lot,
// where catching each would cost one apiece at every start. A signal found
// blocked stays blocked and is not relayed; one found ignored stays ignored
// for the child, and is dropped when it comes (its disposition is looked at
// then, not here). No SA_RESTART: a read that blocks must return when the
// child ends.
Fault install_handlers(Signals& s) {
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
  if (alt.ss_sp == MAP_FAILED || sigaltstack(&alt, nullptr) == -1) return {"tovlek sigaltstack", errno};
  struct sigaction catcher {};
  catcher.sa_sigaction = sighandler;
  catcher.sa_mask = as_set(s.handled);
  catcher.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Before the block: musl unblocks its own signals at the first handler.
  if (sigaction(SIGCHLD, &catcher, &s.chld) == -1) return {"tovlek sigaction", errno};
  setmask(SIG_BLOCK, s.handled, &s.orig);
  s.caught = 0;
  for (int sig : stops) {
    if (has(s.orig, sig)) continue;
    struct sigaction was {};
    if (sigaction(sig, &catcher, &was) == -1) return {"tovlek sigaction", errno};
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
  // The signalfd's: the relayed signals, and SIGCHLD, whose record sets the
  // flag as the handler would.
  Mask in_fd = (s.handled & ~s.orig) | bit(SIGCHLD);
  for (int sig : stops) in_fd &= ~bit(sig);
  s.looked = 0;
  s.ignored = 0;
  s.heard = 0;
  sigset_t relayset = as_set(in_fd);
  // Not in a hole of the standard three: that one is still standard input,
  // output or error to whoever looks. Made again until it lands above them,
  // rather than copied there: qemu-user reads a signalfd's records for its
  // guest only through the descriptor that signalfd returned.
  int holes[3];
  int filled = 0;
  s.sfd = signalfd(-1, &relayset, SFD_NONBLOCK | SFD_CLOEXEC);
  while (s.sfd >= 0 && s.sfd <= 2 && filled < 3) {
    holes[filled++] = s.sfd;
    s.sfd = signalfd(-1, &relayset, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  int err = errno;
  while (filled > 0) close(holes[--filled]);
  if (s.sfd == -1) return {"tovlek signalfd", err};
  return {};
}

namespace {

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
bool left_our_group(pid_t pid) { return getpgid(pid) != getpgrp(); }

// One relayed signal as the signalfd gave it. 0, or the signal of our own
// end.
int relay(pid_t pid, Signals& s, const signalfd_siginfo& si) {
  int sig = static_cast<int>(si.ssi_signo);
  if (!has(s.looked, sig)) {
    struct sigaction was {};
    sigaction(sig, nullptr, &was);
    s.looked |= bit(sig);
    if (was.sa_handler == SIG_IGN) s.ignored |= bit(sig);
  }
  if (has(s.ignored, sig)) return 0;
  if (si.ssi_code == SI_KERNEL && for_the_group(sig)) {
    // The hang-up of a terminal whose session we lead comes to us alone.
    bool alone = sig == SIGHUP && getsid(0) == getpid();
    if (alone || left_our_group(pid)) kill(pid, sig);
    if (sig == SIGINT || sig == SIGQUIT || sig == SIGHUP) s.heard |= bit(sig);
  } else if (si.ssi_code == SI_KERNEL) {
    return sig;  // meant for us alone (SIGXCPU at our CPU limit): our end
  } else if (si.ssi_code == SI_QUEUE) {
    sigval value{};
    // An opaque word, passed on whole.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(si.ssi_ptr));
    sigqueue(pid, sig, value);
  } else {
    kill(pid, sig);
  }
  return 0;
}

}  // namespace

Relayed take_signals(pid_t pid, Signals& s) {
  for (;;) {
    ssize_t got = read(s.sfd, buf, sizeof buf);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1 && errno == EAGAIN) return {};
    if (got <= 0) return {0, {"tovlek signalfd", got == 0 ? EIO : errno}};
    for (size_t at = 0; at + sizeof(signalfd_siginfo) <= static_cast<size_t>(got);
         at += sizeof(signalfd_siginfo)) {
      signalfd_siginfo si;
      memcpy(&si, buf + at, sizeof si);
      if (si.ssi_signo == SIGCHLD) {
        exited = 1;  // as the handler takes it
      } else if (int own = relay(pid, s, si)) {
        return {own, {}};
      }
    }
    // A read short of the buffer took all there was; what comes after it
    // wakes the next ppoll.
    if (static_cast<size_t>(got) < sizeof buf) return {};
  }
}

// The stop goes on to the child, then stops us, so that both are paused;
// the SIGCONT that wakes us goes on through the signalfd. We stop by the
// signal itself at its default, so that the kernel's rules for it hold for
// us as for the child (none stops a process group that is orphaned), and a
// shell sees which stop it was.
void take_stop(pid_t pid) {
  int sent = stop_sent;
  int struck = stop_struck;
  stop_sent = 0;
  stop_struck = 0;
  int sig = sent != 0 ? sent : struck;
  if (sig == 0) return;  // none came
  if (sent != 0) kill(pid, sent);
  if (struck != 0 && left_our_group(pid)) kill(pid, struck);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ours {};
  sigaction(sig, &dfl, &ours);
  (void)raise(sig);  // pending until unblocked just below, where it stops us
  setmask(SIG_UNBLOCK, bit(sig), nullptr);
  setmask(SIG_BLOCK, bit(sig), nullptr);
  sigaction(sig, &ours, nullptr);
}

}  // namespace tovlek
