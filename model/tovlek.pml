/*
 * The supervision loop of src/tovlek.cpp (main, from the vfork on) and its
 * SIGCHLD handler, with the child and standard input as concurrent processes
 * whose events (stop, continue, termination; data, end of input) come in any
 * order and at any time.
 *
 * Signal delivery is modelled as the kernel does it: a pending SIGCHLD that
 * is not blocked runs the handler at the next return to user mode, which
 * here is the step after the one under way (DELIVER follows each step of
 * the supervisor). Inside pselect it ends the wait with EINTR.
 *
 * Checked properties:
 *  - no run ends with the supervisor asleep while a terminated child is
 *    waiting to be reported (the watchdog, at a system-wide standstill);
 *  - every run in which the child terminated before input ended ends with
 *    the child's status (assertion at the exit);
 *  - the supervisor never waits on a child it has reaped (assertion at each
 *    waitpid);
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
 */

#define RUNNING 0
#define STOPPED 1
#define ZOMBIE  2
#define REAPED  3

bit exited = 0;        /* the flag, set by the handler */
bit pending = 0;       /* SIGCHLD pending */
bit blocked = 1;       /* SIGCHLD blocked: from before vfork on */
bit sleeping = 0;      /* inside pselect */
byte child = RUNNING;
byte avail = 0;        /* pieces of input waiting to be read */
bit eof = 0;           /* input has ended */
bit finished_run = 0;
bit relayed = 0;
bit hungup = 0;
bit ended_before_eof = 0;

/* sighandler: exited = 1, run by the kernel on the way back to user mode */
#define DELIVER  atomic { if :: pending && !blocked -> pending = 0; exited = 1 :: else -> skip fi }

/* waitpid(pid, &status, WNOHANG) == pid: a terminated child is reaped */
#define WAITPID_REAPS  (child == ZOMBIE)

active proctype supervisor() {
  byte nread;   /* 0: end of file, 1: data, 2: EAGAIN */
  bit intr;
#ifdef RACY
  blocked = 0;
#endif
loop:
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

  /* nfds = pselect(..., &waitmask): unblock and sleep in one step */
#ifdef RACY
  sleeping = 1;
#else
  atomic { blocked = 0; sleeping = 1 };
#endif
end_sleep:
  atomic {
    (pending && !blocked) || avail > 0 || eof ->
      if
      :: pending && !blocked -> pending = 0; exited = 1; intr = 1   /* EINTR */
      :: else -> intr = 0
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

  /* sigprocmask(SIG_SETMASK, &waitmask): SIGCHLD may land while draining */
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
       /* end of input while the child ended too: its status wins */
#ifndef EOFFIRST
       if
       :: exited == 1 ->
            assert(child != REAPED);
            if
            :: atomic { WAITPID_REAPS -> child = REAPED; relayed = 1 }; goto leave
            :: else -> skip
            fi
       :: else -> skip
       fi;
#endif
       hungup = 1; goto leave   /* kill(pid, SIGHUP); exit 0 */
  :: else -> skip
  fi;
#ifndef NODRAINCHECK
  /* if (exited == 1) break; */
  if
  :: exited == 1 -> goto again
  :: else -> DELIVER
  fi;
#endif
  if
  :: nread == 1 -> goto drain
  :: nread == 2 -> skip
  fi;
again:
#ifndef RACY
  /* sigprocmask(SIG_BLOCK, &chld) */
  blocked = 1;
#endif
  DELIVER;
  goto loop;

leave:
  finished_run = 1;
  assert(relayed || !ended_before_eof)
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

/* At a standstill the supervisor must not be asleep on a terminated child. */
active proctype watchdog() {
end_watch:
  timeout -> assert(!(sleeping && child == ZOMBIE))
}

#ifdef FLOOD
ltl relay_under_flood { [] ((child == ZOMBIE) -> <> finished_run) }
#endif
