/*
 * The supervision loop of src/tovlek.cpp (main, from the vfork on) and its
 * signal handler, with the child, standard input and the senders of signals
 * as concurrent processes whose events (stop, continue, termination, leaving
 * tovlek's process group; data, end of input, input that breaks; a signal
 * from a process or from a terminal) come in any order and at any time.
 *
 * Signal delivery is modelled as the kernel does it: a pending signal that
 * is not blocked runs the handler at the next return to user mode, which
 * here is the step after the one under way (DELIVER follows each step of
 * the supervisor). Inside pselect it ends the wait with EINTR. SIGCHLD and
 * the relayed signals are blocked and unblocked together. A signal that the
 * kernel generated for a terminal (SI_KERNEL) goes to the whole foreground
 * group: a child still in tovlek's group has it already, one that has left
 * the group gets it from tovlek. The read of the model stands for each way
 * tovlek reads its input (read, or preadv2 with RWF_NOWAIT, on the shared
 * open file or on one of its own): the way is chosen before the child
 * exists and moved on inside the drain, which changes no order of
 * operations; a failure of that move (the fallback's fcntl) is a failed
 * read. A read never blocks here; SIGKILL of tovlek is left out.
 *
 * Checked properties:
 *  - no run ends with the supervisor asleep while a terminated child is
 *    waiting to be reported (the watchdog, at a system-wide standstill);
 *  - every run in which the child terminated before input ended, and
 *    tovlek met no failure, ends with the child's status (assertion at the
 *    exit; a child ended by a signal from the terminal has tovlek die of
 *    it, which is its status too);
 *  - tovlek never exits while its child lives unless it has hung it up: the
 *    child has been sent SIGHUP and is not left stopped, where it would
 *    never take it (assertion at every exit). A child may stop at any time
 *    unseen, so this asks for SIGHUP then SIGCONT at every such exit;
 *  - the supervisor never waits on a child it has reaped (assertion at each
 *    waitpid);
 *  - no signal is relayed to the child's pid once the child may have been
 *    reaped, when that pid may already be another process's (assertion at
 *    each relay and hang-up and, in the variant below, at each delivery);
 *  - a signal sent to the supervisor, by a process or by the kernel, is not
 *    left pending while it sleeps, nor one from the terminal that a child
 *    out of the group did not get (the watchdog);
 *  - with -DFLOOD (input never ends and never pauses for long): once the
 *    child has terminated, the supervisor exits, and a signal it has caught
 *    is acted on (the LTL property, checked with weak fairness).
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
 *  -DFAILNOHUP     a failure after the start exits 1 at once: the child
 *                  lives on, never hung up.
 *  -DKERNELDIE     a signal from the terminal ends tovlek at once: a child
 *                  that trapped it, or left the group, lives on.
 *  -DNOCONT        the hang-up is SIGHUP alone: a child stopped at that
 *                  moment keeps it pending after tovlek has gone.
 */

#define RUNNING 0
#define STOPPED 1
#define ZOMBIE  2
#define REAPED  3

bit exited = 0;        /* the flag, set by the handler on SIGCHLD */
bit caught = 0;        /* set by the handler on a signal sent by a process */
bit heard = 0;         /* set by the handler on a signal the kernel generated */
bit pending = 0;       /* SIGCHLD pending */
bit rpending = 0;      /* a signal from a process pending */
bit kpending = 0;      /* a signal from the kernel pending */
bit blocked = 1;       /* the handled signals blocked: from before vfork on */
bit sleeping = 0;      /* inside pselect */
byte child = RUNNING;
bit ingroup = 1;       /* the child is in tovlek's process group */
bit owed = 0;          /* a signal from the kernel the child did not get */
byte avail = 0;        /* pieces of input waiting to be read */
bit eof = 0;           /* input has ended */
bit broken = 0;        /* reading input fails from now on */
bit ended = 0;         /* the supervisor has read the end of input */
bit finished_run = 0;
bit relayed = 0;
bit failed = 0;        /* the supervisor exits 1 on a failure */
byte hangup = 0;       /* 1: SIGHUP sent to the child, 2: SIGCONT after it */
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
  if :: rpending && !blocked -> rpending = 0; CATCH :: else -> skip fi; \
  if :: kpending && !blocked -> kpending = 0; heard = 1 :: else -> skip fi }

/* waitpid(pid, &status, WNOHANG) == pid: a terminated child is reaped */
#define WAITPID_REAPS  (child == ZOMBIE)

active proctype supervisor() {
  byte nread;   /* 0: end of file, 1: data, 2: EAGAIN, 3: a failure */
  bit intr;
#ifdef RACY
  blocked = 0;
#endif
loop:
#ifdef KERNELDIE
  if
  :: heard -> goto leave
  :: else -> skip
  fi;
#else
  /* a signal from the kernel: a child still in our group has it already,
     one that has left the group (getpgid) gets it from us; we watch on */
  if
  :: heard -> heard = 0;
       if
       :: !ingroup -> SEND; owed = 0
       :: else -> skip
       fi
  :: else -> skip
  fi;
#endif
  /* if (caught != 0) { kill(pid, sig); caught = 0; } */
  if
  :: caught -> SEND; caught = 0
  :: else -> skip
  fi;
  DELIVER;
#ifdef EOFFIRST
  if
  :: ended -> goto hang_up
  :: else -> skip
  fi;
#endif
  /* if (exited == 1) { exited = 0; if (waitpid(...) == pid) relay(...); }
     relay dies of a signal heard from the kernel that ended the child */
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
  /* if (ended) hang_up(0); */
  if
  :: ended -> goto hang_up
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
    ((pending || rpending || kpending) && !blocked) || avail > 0 || eof || broken ->
      if
      :: pending && !blocked -> pending = 0; exited = 1; intr = 1   /* EINTR */
      :: else -> intr = 0
      fi;
      if
      :: rpending && !blocked -> rpending = 0; CATCH; intr = 1
      :: else -> skip
      fi;
      if
      :: kpending && !blocked -> kpending = 0; heard = 1; intr = 1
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
  /* pselect itself may fail as well as the read that follows */
  if
  :: broken -> goto failure
  :: true -> skip
  fi;

  /* sigprocmask(SIG_SETMASK, &waitmask): signals may land while draining */
  blocked = 0; DELIVER;
drain:
  /* nread = read(0, buf, sizeof buf) */
  atomic {
    if
    :: broken -> nread = 3
    :: else ->
         if
         :: avail > 0 -> avail--; nread = 1
         :: avail == 0 && eof -> nread = 0
         :: else -> nread = 2
         fi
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
       goto hang_up
#else
       ended = 1; goto again
#endif
  :: else -> skip
  fi;
#ifndef NODRAINCHECK
  /* if (exited == 1 || caught != 0 || fatal != 0) break; */
  if
  :: exited == 1 || caught || heard -> goto again
  :: else -> DELIVER
  fi;
#endif
  if
  :: nread == 1 -> goto drain
  :: nread == 2 -> skip
  :: nread == 3 -> goto failure
  fi;
again:
#ifndef RACY
  /* sigprocmask(SIG_BLOCK, &handled) */
  blocked = 1;
#endif
  DELIVER;
  goto loop;

failure:
  /* hang up, put the flags back, the failure line, exit 1; the mask stays
     as the failure found it */
  failed = 1;
#ifdef FAILNOHUP
  goto leave;
#endif
hang_up:
  /* kill(pid, SIGHUP); kill(pid, SIGCONT): a stopped child takes the
     SIGHUP only once continued, and tovlek may not have seen it stop */
  SEND; hangup = 1; DELIVER;
#ifndef NOCONT
  atomic {
    SEND;
    if
    :: child == STOPPED -> child = RUNNING; pending = 1
    :: else -> skip
    fi;
    hangup = 2
  };
  DELIVER;
#endif
leave:
  finished_run = 1;
  assert(child == ZOMBIE || child == REAPED || hangup == 2 || hangup == 1 && child != STOPPED);
  assert(relayed || failed || !ended_before_eof)
}

/* Whoever signals the supervisor: at most two signals, at any time, each
   sent by a process or generated by the kernel for the terminal's
   foreground group, which has the child in it until it leaves. */
active proctype sender() {
  byte sent = 0;
end_sender:
  do
  :: sent < 2 && !finished_run -> rpending = 1; sent++
  :: sent < 2 && !finished_run -> atomic { kpending = 1; owed = owed || !ingroup }; sent++
  od
}

/* The child: stops and continues (twice at most), then terminates, or runs
   for ever; either may leave tovlek's process group (setpgid, setsid).
   Every change of state raises SIGCHLD. */
active proctype command() {
  byte cycles = 0;
  if
  :: true -> goto forever
  :: true -> skip
  fi;
  do
  :: ingroup -> ingroup = 0
  :: cycles < 2 && child == RUNNING -> atomic { child = STOPPED; pending = 1 }
  :: child == STOPPED -> atomic { child = RUNNING; pending = 1; cycles++ }
  :: child == RUNNING ->
       atomic { child = ZOMBIE; pending = 1; ended_before_eof = !eof }; break
  od;
  goto gone;
forever:
end_forever:
  do
  :: ingroup -> ingroup = 0
  od;
gone:
  skip
}

/* Standard input: pieces of data, then an end, a break (a reset socket, a
   terminal read from the background) or nothing at all. */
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
  :: broken = 1; break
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
   nor on a signal it has yet to act on or to pass on. */
active proctype watchdog() {
end_watch:
  timeout -> assert(!(sleeping && (child == ZOMBIE || rpending || caught || kpending || heard || owed)))
}

#ifdef FLOOD
ltl relay_under_flood {
  [] (((child == ZOMBIE) -> <> finished_run) &&
      ((caught || heard) -> <> (!(caught || heard) || finished_run))) }
#endif
