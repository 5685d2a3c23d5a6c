// tovlek: run a command as a child and tie its life to standard input.
//
//   tovlek bin args...
//
// Standard input is read and thrown away. When it ends, the child gets SIGHUP
// (then SIGCONT, so that a stopped child wakes to take it) and tovlek exits 0;
// when the child ends first, tovlek relays its status. Nothing is ever
// written to standard output. As process 1 of a PID namespace (a container's
// entrypoint), whose exit would kill the child, tovlek waits for the child
// after the hang-up, then exits 0, and reaps every orphan the namespace
// gives it.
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
//
// This file holds main, which reads as the phases of a run, and the loop:
// one wait, then one step that decides every transition and every way out.
// The leaves are in signals.cpp (the handler, the signalfd, the relay),
// input.cpp (how standard input is read) and out.cpp (the ways out, and
// what they undo).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "input.h"
#include "mask.h"
#include "out.h"
#include "signals.h"

namespace tovlek {
namespace {

constexpr char usage[] = "usage: tovlek bin args...\n";

// --- the child ---------------------------------------------------------------

struct Started {
  pid_t pid = 0;
  Fault fault;
};

Started start_child(char** argv, const Signals& s) {
  // The child reports a failed exec through this close-on-exec pipe, so the
  // outcome is known before watching starts, whatever standard input holds.
  int report[2];
  if (pipe2(report, O_CLOEXEC) == -1) return {0, {"tovlek pipe", errno}};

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
    return {0, {"tovlek vfork", err}};
  }
  err = 0;
  ssize_t got;
  do got = read(report[0], &err, sizeof err);
  while (got == -1 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    int status;
    waitpid(pid, &status, 0);
    return {0, {"tovlek execv", err}};
  }
  return {pid, {}};
}

// The child's end as our own. Ended by a signal: 128+N, as the shell reports
// it, never a success; or, for a terminal's signal that the kernel sent us
// too, death by the same signal.
Exit relayed(int status, Mask heard) {
  if (!WIFSIGNALED(status)) return exit_with(WEXITSTATUS(status));
  if (has(heard, WTERMSIG(status))) return dying_of(WTERMSIG(status));
  return exit_with(128 + WTERMSIG(status));
}

// --- the loop ----------------------------------------------------------------

enum class Phase {
  watching,  // standard input and the child
  ended,     // standard input reached its end: the hang-up is next
  waiting,   // process 1, hung up: the child alone, until it ends
};

struct Loop {
  pid_t pid;  // the child
  bool init;  // process 1 of a PID namespace
  Phase phase;
  Input in;
  Signals s;
  pollfd fds[2];  // standard input, the signalfd
};

// What ended the wait.
struct Woke {
  bool input = false;    // standard input is to be read: readable, or a pause is over
  bool records = false;  // the signalfd is readable
  Fault fault;           // the wait itself failed
};

// A wait that cannot sleep its pause (a sandbox that answers it EINTR at
// once) sleeps it here, with the child's end and the stops open; a relayed
// signal waits for the pause's end.
void snooze(const timespec& pause, const Signals& s) {
  setmask(SIG_SETMASK, s.waitmask, nullptr);
  if (!flagged()) nanosleep(&pause, nullptr);
  setmask(SIG_BLOCK, s.handled, nullptr);
}

// The one wait: the caught stops are opened and the sleep begins in one
// call, so that none that comes after their flags were looked at is
// missed; SIGCHLD stays blocked and wakes it through the signalfd. It
// returns on input, on the child's change and on every relayed signal;
// input that keeps waking us with nothing to read is left out for a pause.
// poll, not select: the signalfd may be a descriptor above FD_SETSIZE.
Woke wait_for(Loop& l) {
  bool pause = pausing(l.in);
  timespec t = pause_of(l.in);
  l.fds[0].fd = l.phase == Phase::watching && !pause ? 0 : -1;
  l.fds[0].revents = 0;
  l.fds[1].revents = 0;
  int nfds = ppoll(l.fds, 2, pause ? &t : nullptr, &l.s.waitset);
  if (nfds == -1) {
    // EAGAIN, which Linux does not return here (it says ENOMEM), is retried
    // like EINTR, as POSIX allows. An EINTR with no handler run is none: a
    // sandbox's answer, an empty wake-up, and a wait that cannot sleep its
    // pause, which another call sleeps instead.
    if (errno != EINTR && errno != EAGAIN) return {false, false, {"tovlek select", errno}};
    if (!flagged() && pause) {
      snooze(t, l.s);
    } else if (!flagged()) {
      found_nothing(l.in);
    }
    // Such a wait says nothing of the signalfd either: it is read anyway.
    return {pause, true, {}};
  }
  if (nfds == 0 && l.phase == Phase::waiting) l.in.empty = 0;  // the pause was slept: the wait works
  return {pause || l.fds[0].revents != 0, l.fds[1].revents != 0, {}};
}

// Everything the wait brought, with every handled signal blocked, in the
// order that decides: input first, then the relayed signals (a terminal's,
// which the child may die of, before the child's end), a stop, the child's
// end, and only then the end of input, so that a child that has ended has
// its status relayed. Every way out of the loop is here.
void step(Loop& l, const Woke& w) {
  if (w.fault) finish(failing(w.fault));
  if (w.input && l.phase == Phase::watching) {
    // SIGCHLD and the stops open: their flags are looked at after every read.
    setmask(SIG_SETMASK, l.s.waitmask, nullptr);
    Drained d = drain(l.in);
    setmask(SIG_BLOCK, l.s.handled, nullptr);
    if (d.fault) finish(failing(d.fault));
    if (d.end) l.phase = Phase::ended;
  }
  if (w.records || exited == 1) {
    Relayed r = take_signals(l.pid, l.s);
    if (r.fault) finish(failing(r.fault));
    if (r.own_end != 0) finish(dying_of(r.own_end));
  }
  if (stop_sent != 0 || stop_struck != 0) {
    flags_back();  // whoever runs while we are stopped sees the flags as found
    take_stop(l.pid);
    if (Fault f = after_stop(l.in)) finish(failing(f));
  }
  if (exited == 1) {
    // Cleared first, so a change of state after the wait sets it again.
    exited = 0;
    int status;
    pid_t got;
    do got = waitpid(l.init ? -1 : l.pid, &status, WNOHANG);
    while (got > 0 && got != l.pid);  // orphans, as process 1
    if (got == l.pid) {
      owe_hang_up(0);
      finish(l.phase == Phase::waiting ? exit_with(0) : relayed(status, l.s.heard));
    }
    if (got == -1 && errno != ECHILD && errno != EINTR) finish(failing({"tovlek waitpid", errno}));
  }
  if (l.phase == Phase::ended) {
    int err = hang_up(l.pid);
    owe_hang_up(0);
    if (err != 0) finish(failing({"tovlek kill", err}));
    if (!l.init) finish(exit_with(0));
    l.phase = Phase::waiting;
    l.in.empty = 0;  // from now on, only the wait's own empty wake-ups count
  }
}

[[noreturn]] void watch(Loop& l) {
  l.fds[0] = {0, events_of(l.in), 0};
  l.fds[1] = {l.s.sfd, POLLIN, 0};
  l.init = getpid() == 1;
  l.phase = Phase::watching;
  Woke w{};  // what came before the first wait: signals, the child's end
  for (;;) {
    step(l, w);
    w = wait_for(l);
  }
}

Loop loop;  // not on the stack, which stays a page shorter for it

}  // namespace
}  // namespace tovlek

int main(int argc, char** argv) {
  using namespace tovlek;
  if (argc < 2) {
    // A reader gone, or a file at its size limit, must not turn status 2
    // into death by SIGPIPE or SIGXFSZ.
    setmask(SIG_BLOCK, bit(SIGPIPE) | bit(SIGXFSZ), nullptr);
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  if (Fault f = install_handlers(loop.s)) finish(failing(f));
  if (Fault f = choose_way(loop.in)) finish(failing(f));
  Started child = start_child(argv, loop.s);
  if (child.fault) finish(failing(child.fault));
  loop.pid = child.pid;
  owe_hang_up(child.pid);
  watch(loop);
}
