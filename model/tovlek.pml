/*
 * The supervision loop of src/tovlek.cpp (main, from the vfork on) and its
 * signal handler, with the child, standard input and a sender of signals as
 * concurrent processes whose events (stop, continue, termination; data, end
 * of input; a signal that tovlek relays) come in any order and at any time.
 *
 * Signal delivery is modelled as the kernel does it: a pending signal that
 * is not blocked runs the handler at the next return to user mode, which
 * here is the step after the one under way (DELIVER follows each step of
 * the supervisor). Inside pselect it ends the wait with EINTR. SIGCHLD and
 * the relayed signals are blocked and unblocked together. A signal that the
 * kernel generated for a terminal ends the supervisor at the top of the
 * loop, before anything else; it is left out here. The read of the model
 * stands for each way tovlek reads its input (read, or preadv2 with
 * RWF_NOWAIT, on the shared open file or on one of its own): the choice is
 * made once, at the first read, and changes no order of operations.
 *
 * Checked properties:
 *  - no run ends with the supervisor asleep while a terminated child is
 *    waiting to be reported (the watchdog, at a system-wide standstill);
 *  - every run in which the child terminated before input ended ends with
 *    the child's status (assertion at the exit);
 *  - the supervisor never waits on a child it has reaped (assertion at each
 *    waitpid);
 *  - no signal is relayed to the child's pid once the child may have been
 *    reaped, when that pid may already be another process's (assertion at
 *    each relay and, in the variant below, at each delivery);
 *  - a signal sent to the supervisor is not left pending while it sleeps
 *    (the watchdog);
 *  - with -DFLOOD (input never ends and never pauses for long): once the
 *    child has terminated, the supervisor exits (the LTL property, checked
 *    with weak fairness).
 *
 * Variants that must fail, so that the check can fail:
 *  -DRACY          SIGCHLD never blocked and a plain select: the flag is
 *                  tested, the handler runs, then the wait sleeps for good.
 *  -DNODRAINCHECK  the drain reads on without looking at the flag: under
 *                  endless input the child's end is never relayed.
 *  -DEOFFIRST      end of input hangs up without a look at the flag: a child
 *                  that terminated before input ended can be hung up instead.
 *  -DOPENREAP      the handler relays a signal itself, and the end of input
 *                  reaps while the mask is still open: a signal that lands
 *                  between the reap and the exit goes to a reaped pid.
 */

#define RUNNING 0
#define STOPPED 1
#define ZOMBIE  2
#define REAPED  3

bit exited = 0;        /* the flag, set by the handler on SIGCHLD */
bit caught = 0;        /* set by the handler on a relayed signal */
bit pending = 0;       /* SIGCHLD pending */
bit rpending = 0;      /* a relayed signal pending */
bit blocked = 1;       /* the handled signals blocked: from before vfork on */
bit sleeping = 0;      /* inside pselect */
byte child = RUNNING;
byte avail = 0;        /* pieces of input waiting to be read */
bit eof = 0;           /* input has ended */
bit ended = 0;         /* the supervisor has read the end of input */
bit finished_run = 0;
bit relayed = 0;
bit hungup = 0;
bit ended_before_eof = 0;

/* kill(pid, sig): the child's pid must still be the child's */
#define SEND  assert(child != REAPED)

/* sighandler, run by the kernel on the way back to user mode */
#ifdef OPENREAP
#define CATCH  SEND
#else
#define CATCH  caught = 1
#endif
#define DELIVER  atomic { \
  if :: pending && !blocked -> pending = 0; exited = 1 :: else -> skip fi; \
  if :: rpending && !blocked -> rpending = 0; CATCH :: else -> skip fi }

/* waitpid(pid, &status, WNOHANG) == pid: a terminated child is reaped */
#define WAITPID_REAPS  (child == ZOMBIE)

active proctype supervisor() {
  byte nread;   /* 0: end of file, 1: data, 2: EAGAIN */
  bit intr;
#ifdef RACY
  blocked = 0;
#endif
loop:
  /* if (caught != 0) { kill(pid, sig); caught = 0; } */
  if
  :: caught -> SEND; caught = 0
  :: else -> skip
  fi;
  DELIVER;
#ifdef EOFFIRST
  if
  :: ended -> SEND; hungup = 1; goto leave
  :: else -> skip
  fi;
#endif
  /* if (exited == 1) { exited = 0; if (waitpid(...) == pid) relay(...); } */
  if
  :: exited == 1 ->
       exited = 0; DELIVER;
       assert(child != REAPED);
       if
       :: atomic { WAITPID_REAPS -> child = REAPED; relayed = 1 }; goto leave
       :: else -> DELIVER
       fi
  :: else -> DELIVER
  fi;
  /* if (ended) { kill(pid, SIGHUP); exit 0; } */
  if
  :: ended -> SEND; hungup = 1; goto leave
  :: else -> skip
  fi;

  /* nfds = pselect(..., &waitmask): unblock and sleep in one step */
#ifdef RACY
  sleeping = 1;
#else
  atomic { blocked = 0; sleeping = 1 };
#endif
end_sleep:
  atomic {
    ((pending || rpending) && !blocked) || avail > 0 || eof ->
      if
      :: pending && !blocked -> pending = 0; exited = 1; intr = 1   /* EINTR */
      :: else -> intr = 0
      fi;
      if
      :: rpending && !blocked -> rpending = 0; CATCH; intr = 1
      :: else -> skip
      fi;
      sleeping = 0;
#ifndef RACY
      blocked = 1   /* the mask comes back as pselect returns */
#endif
  };
  /* if (errno == EINTR) continue; */
  if
  :: intr -> goto loop
  :: else -> skip
  fi;

  /* sigprocmask(SIG_SETMASK, &waitmask): signals may land while draining */
  blocked = 0; DELIVER;
drain:
  /* nread = read(0, buf, sizeof buf) */
  atomic {
    if
    :: avail > 0 -> avail--; nread = 1
    :: avail == 0 && eof -> nread = 0
    :: else -> nread = 2
    fi
  };
  DELIVER;
  if
  :: nread == 0 ->
#ifdef OPENREAP
       /* the child looked at while the mask is open, then the exit */
       if
       :: exited == 1 ->
            if
            :: atomic { WAITPID_REAPS -> child = REAPED; relayed = 1 }; DELIVER; goto leave
            :: else -> skip
            fi
       :: else -> skip
       fi;
       SEND; hungup = 1; DELIVER; goto leave
#else
       ended = 1; goto again
#endif
  :: else -> skip
  fi;
#ifndef NODRAINCHECK
  /* if (exited == 1 || caught != 0) break; */
  if
  :: exited == 1 || caught -> goto again
  :: else -> DELIVER
  fi;
#endif
  if
  :: nread == 1 -> goto drain
  :: nread == 2 -> skip
  fi;
again:
#ifndef RACY
  /* sigprocmask(SIG_BLOCK, &handled) */
  blocked = 1;
#endif
  DELIVER;
  goto loop;

leave:
  finished_run = 1;
  assert(relayed || !ended_before_eof)
}

/* Whoever signals the supervisor: at most two signals, at any time. */
active proctype sender() {
  byte sent = 0;
end_sender:
  do
  :: sent < 2 && !finished_run -> rpending = 1; sent++
  od
}

/* The child: stops and continues (twice at most), then terminates, or runs
   for ever. Every change of state raises SIGCHLD. */
active proctype command() {
  byte cycles = 0;
  if
  :: true -> goto forever
  :: true -> skip
  fi;
  do
  :: cycles < 2 && child == RUNNING -> atomic { child = STOPPED; pending = 1 }
  :: child == STOPPED -> atomic { child = RUNNING; pending = 1; cycles++ }
  :: child == RUNNING ->
       atomic { child = ZOMBIE; pending = 1; ended_before_eof = !eof }; break
  od;
  goto gone;
forever:
end_forever:
  false;
gone:
  skip
}

/* Standard input: pieces of data, then an end, or no end at all. */
active proctype input() {
#ifdef FLOOD
end_flood:
  do
  :: avail < 2 -> avail++
  od
#else
  byte sent = 0;
end_input:
  do
  :: sent < 2 && avail < 2 -> avail++; sent++
  :: atomic { eof = 1 }; break
  :: true -> goto silent
  od;
  goto finished;
silent:
end_silent:
  false;
finished:
  skip
#endif
}

/* At a standstill the supervisor must not be asleep on a terminated child,
   nor on a signal it has yet to relay. */
active proctype watchdog() {
end_watch:
  timeout -> assert(!(sleeping && (child == ZOMBIE || rpending || caught)))
}

#ifdef FLOOD
ltl relay_under_flood { [] ((child == ZOMBIE) -> <> finished_run) }
#endif
