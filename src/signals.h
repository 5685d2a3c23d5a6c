// Signals: the handler of SIGCHLD and the job-control stops, with the flags
// it sets; the signalfd from which every other signal a process can send is
// read; and what each signal that comes asks of us.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "mask.h"
#include "out.h"

namespace tovlek {

// Set by the handler, read and cleared by the loop with every handled signal
// blocked, so that no update made between the read and the clear is lost.
extern volatile sig_atomic_t exited;       // SIGCHLD: the child changed state
extern volatile sig_atomic_t stop_sent;    // a job-control stop a process sent us: its number
extern volatile sig_atomic_t stop_struck;  // one the kernel generated (the terminal's)

// What is read goes here and is never looked at, and so do the signalfd's
// records. Not on the stack: the data page is written anyway, and a smaller
// frame keeps the stack a page shorter in each of the thousands of
// instances that may run at once. 1 KiB a read: the drain's CPU cost.
extern char buf[1024];

// True once the handler has run for anything: the child's change or a stop.
inline bool flagged() { return exited == 1 || stop_sent != 0 || stop_struck != 0; }

// The stops have the handler, not the signalfd: blocked, SIGTTIN would turn
// a read of the terminal from the background into EIO instead of a stop.
constexpr int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

struct Signals {
  Mask orig;              // the mask we were started with: the child's
  Mask handled;           // blocked but inside the waits: all we catch or relay
  Mask waitmask;          // inside the drain and the snooze: SIGCHLD and the caught stops open
  sigset_t waitset;       // ppoll's: the same but SIGCHLD, which comes through the signalfd
  Mask caught;            // the stops that have our handler
  Mask looked;            // relayed signals whose disposition as found is known
  Mask ignored;           // ... and which were found ignored
  Mask heard;             // the terminal's signals the kernel sent us: we die of them if the child does
  struct sigaction chld;  // SIGCHLD as found: the child's
  int sfd;                // the signalfd of the relayed signals and SIGCHLD
};

// Before the child exists: every signal a process can send blocked, the
// handler in place, the signalfd made.
Fault install_handlers(Signals& s);

// What the relayed signals ask of us: to go on, or our own end by a signal
// the kernel sent us alone; or the signalfd could not be read.
struct Relayed {
  int own_end = 0;
  Fault fault;
};

// Every relayed signal waiting in the signalfd, each passed on to the child
// in the order they came, and the SIGCHLD that ppoll left there, taken as
// the handler takes it.
Relayed take_signals(pid_t pid, Signals& s);

// A job-control stop: passed on to the child, then we stop too.
void take_stop(pid_t pid);

}  // namespace tovlek
