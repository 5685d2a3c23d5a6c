/*
 * The loop of src/tovlek.cpp (watch: wait_for, then step, from the vfork
 * on), with signals.cpp's handler, signalfd and relay, input.cpp's drain
 * and out.cpp's finish and hang_up, with the child, standard input and the
 * senders of signals as concurrent processes whose events (stop, continue,
 * termination, leaving tovlek's process group; data, end of input, input
 * that breaks; a signal from a process or from the kernel) come in any
 * order and at any time.
 *
 * Two ways in for a signal, as in the code. The job-control stops have
 * sighandler, and are blocked but inside ppoll and the drain; SIGCHLD has
 * it too, but is open only inside the drain: in ppoll it stays blocked and
 * wakes it through the signalfd, whose read sets the flag as the handler
 * would. Pending and open, the handler runs on the way back to user mode
 * (HANDLE: after each read of the drain, before the mask closes again,
 * after each step of the hang-up, or as ppoll ends with EINTR when no
 * descriptor is ready). Every other signal stays blocked and waits in the
 * signalfd, one
 * record an instance (the real-time signals' queue; a standard signal
 * already pending is merged by the kernel before tovlek could see it),
 * which wakes ppoll as descriptor 0 does. One read of it (take_signals)
 * takes every record waiting, and relay acts on each in turn:
 *  - PROC: sent by a process (kill, or sigqueue with its value); it goes on
 *    to the child, and so does the SIGCONT that continues a stopped tovlek;
 *  - TERM: the kernel's, for the terminal's foreground group (SIGINT,
 *    SIGQUIT, SIGHUP, SIGWINCH, ...); a child still in tovlek's group got it
 *    from the kernel too (TERM_HAD), one that had left it did not
 *    (TERM_OWED) and gets it from tovlek, which asks the group
 *    (left_our_group) as it relays;
 *  - LHUP: the hang-up of a terminal whose session tovlek leads, which the
 *    kernel sends to tovlek alone: it goes on whatever group the child is in;
 *  - OWN: any other that the kernel generates for tovlek alone (SIGXCPU at
 *    its CPU limit): tovlek's end is coming; hang_up, then die of it.
 * A stop from a process, or the terminal's for a child that has left the
 * group, goes on to the child (take_stop); then tovlek stops itself until a
 * process continues it. A signal found ignored or blocked at start, which
 * is not relayed, is left out, and so are the calls around the relay
 * (sigaction, getsid), which decide nothing here.
 *
 * The steps of the loop run with every handled signal blocked, so no
 * handler comes between them; steps whose effects on the other processes
 * commute with every event that could come between them are one atomic
 * step here (the reads and relays of take_signals, take_stop, the look at
 * the child's end and at the end of input): any run of the code is a run
 * of the model with each such event moved before or after the step.
 *
 * The read of the model stands for each way tovlek reads its input (read,
 * or preadv2 with RWF_NOWAIT, on the shared open file or on one of its
 * own): the way is chosen before the child exists and moved on inside the
 * drain (move_on), which changes no order of operations; a failure of
 * that move (the last resort's fcntl) is a failed read. A read never blocks here. The drain
 * gives way after MAXREADS reads that got data (64 in the code): what
 * matters is that it is bounded. The kernel may refuse the hang-up's SIGHUP
 * at the end of input (a child that changed its real user ID), which is
 * the one kill whose result tovlek looks at. Left out: SIGKILL of tovlek,
 * a fault; a failing read of the signalfd or waitpid (finish's path, as for
 * a failed read of the input); tovlek as process 1 of a PID namespace,
 * which waits for the child after the hang-up and reaps orphans. The pause
 * of input that keeps waking tovlek with nothing to read (after kEmpty such
 * wake-ups) is the same ppoll with the input left out and a timeout, then
 * a drain: the model's wait, with its end by the timeout standing as a
 * wake-up by input; the sandbox's wait that cannot sleep (nanosleep in its
 * place) is left out. Bounds:
 * SIGNALS signals in a run, of any kind above, besides the SIGCONT that
 * continues a stopped tovlek; two stops of the child; two pieces of
 * input.
 *
 * Checked properties:
 *  - no run ends with the supervisor asleep while a terminated child is
 *    waiting to be reported, a record waits in the signalfd, or a stop is
 *    caught and not acted on (the watchdog, at a system-wide standstill);
 *  - every run in which the child terminated before input ended, and
 *    tovlek met no failure and did not die of its own end, ends with the
 *    child's status (assertion at the exit; a child ended by a signal from
 *    the terminal has tovlek die of it, which is its status too);
 *  - tovlek never exits while its child lives unless it has hung it up: the
 *    child has been sent SIGHUP and is not left stopped, where it would
 *    never take it (assertion at every exit). A child may stop at any time
 *    unseen, so this asks for SIGHUP then SIGCONT at every such exit;
 *  - status 0 at the end of input only if the kernel took the SIGHUP: a
 *    refused one exits 1 (assertion at the exit);
 *  - the supervisor never waits on a child it has reaped (assertion at each
 *    waitpid);
 *  - no signal is relayed to the child's pid once the child may have been
 *    reaped, when that pid may already be another process's (assertion at
 *    each relay and hang-up and, in the variant below, at each delivery);
 *  - no instance is lost: whenever tovlek sleeps, and at every exit but its
 *    death of its own end, each instance that the child gets from tovlek
 *    alone has reached it or still waits in the signalfd (KEPT: due ==
 *    owing). What still waits at the exit ends with tovlek, as any signal
 *    sent to a process as it exits; what came after tovlek's own end, with
 *    its death;
 *  - no double delivery: a signal that the kernel sent to the terminal's
 *    foreground group is never relayed to a child still in tovlek's group,
 *    which has it already (assertion at each such relay). A child that
 *    leaves the group after the kernel's signal and before tovlek asks
 *    gets it twice: nothing tovlek can see tells the two apart;
 *  - with -DFLOOD (input never ends and never pauses for long): once the
 *    child has terminated, the supervisor exits, a record waiting in the
 *    signalfd is read, and a stop it has caught is acted on (the LTL
 *    property, checked with weak fairness).
 *
 * Variants that must fail, so that the check can fail:
 *  -DRACY          SIGCHLD and the stops never blocked, and a plain poll: a
 *                  flag is tested, the handler runs, then the wait sleeps
 *                  for good.
 *  -DNOBOUND       the drain reads on while data comes, with no bound: under
 *                  endless input the signalfd is never read again.
 *  -DDROP          one record acted on per read of the signalfd, the rest of
 *                  the read thrown away: an instance is lost.
 *  -DDOUBLE        a signal that the kernel sent to the terminal's group
 *                  relayed without asking the group: a child still in it
 *                  gets it twice.
 *  -DNOLEADER      the hang-up of the terminal of a session that tovlek
 *                  leads taken as the group's: a child in tovlek's group
 *                  never gets it.
 *  -DEOFFIRST      end of input hangs up without a look at the flag: a child
 *                  that terminated before input ended can be hung up instead.
 *  -DOPENREAP      the stop's handler relays the stop itself, and the end of
 *                  input reaps while the mask is still open: a stop that
 *                  lands between the reap and the exit goes to a reaped pid.
 *  -DFAILNOHUP     a failure after the start exits 1 at once: the child
 *                  lives on, never hung up.
 *  -DKERNELDIE     a signal that the kernel generated for tovlek alone ends
 *                  it at once: the child lives on, never hung up.
 *  -DNOCONT        the hang-up is SIGHUP alone: a child stopped at that
 *                  moment keeps it pending after tovlek has gone.
 *  -DREFUSEDOK     the SIGHUP's error ignored: a refused hang-up exits 0.
 * Gone with the handlers of the relayed signals, and adapted: a drain that
 * did not look at the flags lost the child's end under endless input; the
 * bound alone now brings the drain back to the loop, which makes that one
 * only slower, and -DNOBOUND takes its place. The relay from a handler of
 * OPENREAP is now the stop's, the one relayed signal with a handler left.
 * A signal from the terminal no longer ends tovlek at once in any design
 * (it goes through relay, and tovlek dies of it only after the child), so
 * KERNELDIE's death at once is now of tovlek's own end.
 */

#define RUNNING 0
#define STOPPED 1
#define ZOMBIE  2
#define REAPED  3

/* the drain's bound on reads that got data */
#define MAXREADS 1

/* signals sent to tovlek in a run, besides the SIGCONT after a stop */
#ifndef SIGNALS
#define SIGNALS 2
#endif

mtype = { PROC, TERM_HAD, TERM_OWED, LHUP, OWN };

chan sfd = [SIGNALS + 2] of { mtype };  /* the signalfd: one record an instance */
byte queued = 0;       /* records in it */
byte owing = 0;        /* ... of instances that the child gets from tovlek alone */
byte due = 0;          /* those instances, read or not, that have yet to reach it */

bit exited = 0;        /* the flag, set by the handler on SIGCHLD */
bit stop_sent = 0;     /* set by the handler on a stop from a process */
bit stop_struck = 0;   /* ... and on one from the terminal */
bit pending = 0;       /* SIGCHLD pending */
bit spending = 0;      /* a stop from a process pending */
bit tpending = 0;      /* a stop from the terminal pending */
bit blocked = 1;       /* the stops blocked: from before vfork on */
bit cblocked = 1;      /* SIGCHLD blocked: from before vfork on, and in ppoll,
                          where it waits in the signalfd */
bit sleeping = 0;      /* inside ppoll */
bit tstopped = 0;      /* tovlek stopped itself, until a SIGCONT */
byte child = RUNNING;
bit ingroup = 1;       /* the child is in tovlek's process group */
byte avail = 0;        /* pieces of input waiting to be read */
bit eof = 0;           /* input has ended */
bit broken = 0;        /* reading input fails from now on */
bit ended = 0;         /* the supervisor has read the end of input */
bit finished_run = 0;
bit relayed = 0;
bit failed = 0;        /* the supervisor exits 1 on a failure */
bit died = 0;          /* the supervisor dies of its own end */
bit success = 0;       /* status 0 at the end of input */
bit took = 0;          /* the hang-up's SIGHUP was not refused */
byte hangup = 0;       /* 1: SIGHUP sent to the child, 2: SIGCONT after it */
bit ended_before_eof = 0;

/* kill(pid, sig): the child's pid must still be the child's */
#define SEND  assert(child != REAPED)

/* sighandler, run by the kernel on the way back to user mode */
#ifdef OPENREAP
#define CATCH  SEND
#else
#define CATCH  stop_sent = 1
#endif
#define HANDLE \
  if :: pending && !cblocked -> pending = 0; exited = 1 :: else -> skip fi; \
  if :: spending && !blocked -> spending = 0; CATCH :: else -> skip fi; \
  if :: tpending && !blocked -> tpending = 0; stop_struck = 1 :: else -> skip fi
#define DELIVER  atomic { HANDLE }

/* the mask as it changes, but in the variant that never blocks */
#ifdef RACY
#define BLOCK    skip
#define UNBLOCK  skip
#define WUNBLOCK skip
#else
#define BLOCK    blocked = 1; cblocked = 1
#define UNBLOCK  blocked = 0; cblocked = 0  /* the drain's mask */
#define WUNBLOCK blocked = 0                 /* ppoll's: SIGCHLD stays blocked */
#endif

/* every instance that the child gets from tovlek alone has reached it or
   still waits in the signalfd */
#define KEPT  (due == owing)

active proctype supervisor() {
  byte nread;   /* 0: end of file, 1: data, 2: EAGAIN, 3: a failure */
  byte reads;   /* the drain's reads that got data */
  byte n;       /* records of one read of the signalfd not yet relayed */
  mtype kind;
  bit rev0 = 0; /* fds[0].revents, fds[1].revents */
  bit rev1 = 0;
  byte why;     /* after the hang-up: 0 end of input, 1 a failure, 2 die */
#ifdef RACY
  blocked = 0;
  cblocked = 0;
#endif
loop:
  /* step(): if (w.records || exited == 1) take_signals(l.pid, l.s);
     one read takes every record waiting (fewer than fill the buffer, so
     it is the last: what comes after it wakes the next ppoll), SIGCHLD's
     as the handler would, and relay acts on each in turn */
  if
  :: atomic { !(rev1 || exited == 1) || (queued == 0 && !(pending && cblocked)) -> rev1 = 0 }
  :: atomic {
       (rev1 || exited == 1) && (queued > 0 || pending && cblocked) ->
       rev1 = 0;
       if
       :: pending && cblocked -> pending = 0; exited = 1
       :: else -> skip
       fi;
       n = queued; queued = 0; owing = 0;
       do
       :: n == 0 -> break
       :: n > 0 ->
            sfd?kind; n--;
            /* relay(pid, s, si) */
            if
            :: kind == PROC -> SEND; due--   /* kill, or sigqueue with the value */
            :: kind == TERM_HAD || kind == TERM_OWED ->
                 /* if (alone || left_our_group(pid)) kill(pid, sig); */
                 if
#ifdef DOUBLE
                 :: true ->
#else
                 :: !ingroup ->
#endif
                      SEND; assert(!(kind == TERM_HAD && ingroup));
                      if
                      :: kind == TERM_OWED -> due--
                      :: else -> skip
                      fi
                 :: else -> skip
                 fi
            :: kind == LHUP ->
#ifdef NOLEADER
                 if
                 :: !ingroup -> SEND; due--
                 :: else -> skip
                 fi
#else
                 SEND; due--
#endif
            :: kind == OWN -> due--; n = 0; why = 2; break   /* finish(dying_of(own_end)): the owed hang-up, then die */
            fi;
#ifdef DROP
            do
            :: n > 0 -> sfd?kind; n--
            :: else -> break
            od;
#endif
            kind = 0
       od;
       if
       :: why == 2 ->
            kind = 0;
#ifdef KERNELDIE
            died = 1; goto leave
#else
            goto hang_up
#endif
       :: else -> skip
       fi }
  fi;
  /* step(): if (stop_sent != 0 || stop_struck != 0) { flags_back();
     take_stop(l.pid); after_stop(l.in); }: the stop raised at its default,
     until a process continues us */
  if
  :: atomic {
       stop_sent || stop_struck ->
         if
         :: stop_sent -> SEND
         :: else -> skip
         fi;
         if
         :: stop_struck && !ingroup -> SEND
         :: else -> skip
         fi;
         stop_sent = 0; stop_struck = 0; tstopped = 1 };
end_stopped:
       !tstopped
  :: else -> skip
  fi;
  /* step(): if (exited == 1) { exited = 0; if (waitpid(...) == l.pid)
     finish(relayed(...)); } relayed dies of a signal heard from the
     terminal that ended the child; then if (l.phase == Phase::ended) {
     hang_up(l.pid), finish(failing(kill)) if refused, else
     finish(exit_with(0)); } */
  atomic {
#ifdef EOFFIRST
    if
    :: ended -> why = 0; goto hang_up
    :: else -> skip
    fi;
#endif
    if
    :: exited == 1 ->
         exited = 0;
         assert(child != REAPED);   /* no wait on a reaped child */
         if
         :: child == ZOMBIE -> child = REAPED; relayed = 1; goto leave
         :: else -> skip
         fi
    :: else -> skip
    fi;
    if
    :: ended -> why = 0; goto hang_up
    :: else -> skip
    fi };
#ifdef RACY
  DELIVER;
#endif

  /* wait_for(): ppoll(l.fds, 2, pause ? &t : nullptr, &l.s.waitset):
     unblock and sleep in one step. Ready descriptors win over a pending
     signal, which stays pending as the mask comes back; with none ready,
     the handler runs: EINTR, and step. ppoll may fail as well as the read
     that follows. Without input, step; else step() drains with the wait
     mask: drain(l.in). */
  atomic {
    WUNBLOCK;
    sleeping = 1;
    assert(KEPT);
end_sleep:
    queued > 0 || avail > 0 || eof || broken || (pending && cblocked) ||
    ((pending && !cblocked) || ((spending || tpending) && !blocked)) ->
      sleeping = 0;
      rev0 = (avail > 0 || eof || broken);
      rev1 = (queued > 0 || (pending && cblocked));
      if
      :: !rev0 && !rev1 -> HANDLE; BLOCK; goto loop
      :: else -> BLOCK
      fi;
      if
      :: broken -> why = 1; goto failure
      :: true -> skip
      fi;
      if
      :: !rev0 -> goto loop
      :: else -> rev0 = 0; reads = 0; UNBLOCK   /* setmask(SIG_SETMASK, s.waitmask) */
      fi
  };

drain:
  /* drain(): read_once(in, came), the handler on its return, then
     if (flagged()) return {}; */
  atomic {
    if
    :: broken -> nread = 3
    :: else ->
         if
         :: avail > 0 -> avail--; nread = 1
         :: avail == 0 && eof -> nread = 0
         :: else -> nread = 2
         fi
    fi;
    HANDLE;
    if
    :: nread == 0 ->
#ifdef OPENREAP
         /* the child looked at while the mask is open, then the exit */
         if
         :: exited == 1 && child == ZOMBIE -> child = REAPED; relayed = 1; goto reaped
         :: else -> why = 0; goto hang_up
         fi
#else
         ended = 1; goto again
#endif
    :: nread != 0 && (exited == 1 || stop_sent || stop_struck) -> goto again
    :: else -> skip
    fi;
    if
    :: nread == 1 ->
         nread = 0;
#ifdef NOBOUND
         goto drain
#else
         /* if (reads < 64) continue; return false; */
         if
         :: reads < MAXREADS -> reads++; goto drain
         :: else -> goto again
         fi
#endif
    :: nread == 2 -> goto again
    :: nread == 3 -> why = 1; goto failure
    fi
  };
again:
  /* step(): setmask(SIG_BLOCK, l.s.handled): the last handler may run
     first */
  atomic { HANDLE; nread = 0; reads = 0; BLOCK };
  goto loop;

#ifdef OPENREAP
reaped:
  DELIVER;
  goto leave;
#endif

failure:
  /* finish(failing(fault)): the owed hang-up, the flags back, the failure
     line, exit 1; the mask stays as the failure found it */
  failed = 1;
#ifdef FAILNOHUP
  goto leave;
#endif
hang_up:
  /* hang_up(): kill(pid, SIGHUP); kill(pid, SIGCONT): a stopped child takes the
     SIGHUP only once continued, and tovlek may not have seen it stop. At
     the end of input the SIGHUP's error counts: the kernel refuses it to a
     child that tovlek may not signal (EPERM), unless it is gone (ESRCH). */
  atomic {
    SEND;
    if
    :: why == 0 ->
         if
         :: took = 1
         :: took = 0
         fi
    :: else -> skip
    fi;
    hangup = 1 };
  DELIVER;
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
  if
  :: why == 0 ->
#ifdef REFUSEDOK
       success = 1
#else
       if
       :: took -> success = 1
       :: else -> failed = 1   /* fail("tovlek kill") */
       fi
#endif
  :: why == 1 -> skip
  :: why == 2 -> died = 1      /* die(sig) */
  fi;
leave:
  finished_run = 1;
  assert(child == ZOMBIE || child == REAPED || hangup == 2 || hangup == 1 && child != STOPPED);
  assert(relayed || failed || died || !ended_before_eof);
  assert(!success || took);
  assert(died || KEPT)
}

/* Whoever signals the supervisor, at any time: SIGNALS signals, each one
   sent by a process, one that the kernel generates (for the terminal's
   foreground group, which has the child in it until it leaves; the hang-up
   of a terminal whose session tovlek leads; tovlek's own end), or a
   job-control stop (from a process, or the terminal's for the group); and
   the SIGCONT that continues a stopped tovlek, an instance to relay too. */
active proctype sender() {
  byte left = SIGNALS;
end_sender:
  do
  :: left > 0 && !finished_run -> atomic { sfd!PROC; queued++; owing++; due++; left-- }
  :: left > 0 && !finished_run ->
       atomic {
         if
         :: ingroup -> sfd!TERM_HAD   /* the child has it from the kernel */
         :: else -> sfd!TERM_OWED; owing++; due++
         fi;
         queued++; left-- }
  :: left > 0 && !finished_run -> atomic { sfd!LHUP; queued++; owing++; due++; left-- }
  :: left > 0 && !finished_run -> atomic { sfd!OWN; queued++; owing++; due++; left-- }
  :: left > 0 && !finished_run -> atomic { spending = 1; left-- }
  :: left > 0 && !finished_run -> atomic { tpending = 1; left-- }
  :: tstopped -> atomic { tstopped = 0; sfd!PROC; queued++; owing++; due++ }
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
   on a record in the signalfd, nor on a stop it has yet to act on. (Of no
   use where input never ends, which has no standstill.) */
#ifndef FLOOD
active proctype watchdog() {
end_watch:
  timeout -> assert(!(sleeping && (child == ZOMBIE || queued > 0 ||
                                   stop_sent || stop_struck || spending || tpending)))
}
#endif

#ifdef FLOOD
ltl relay_under_flood {
  [] (((child == ZOMBIE) -> <> finished_run) &&
      ((queued > 0) -> <> (queued == 0 || finished_run)) &&
      ((stop_sent || stop_struck) -> <> (!(stop_sent || stop_struck) || finished_run))) }
#endif
