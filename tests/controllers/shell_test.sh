#!/usr/bin/env bash
# bash drives tovlek: a coprocess whose input is closed is hung up, a
# pipeline relays the command's status or hangs it up when its writer ends,
# and coreutils' timeout ends the command through tovlek.
#
#   shell_test.sh TOVLEK PROBE
set -u
tovlek=$1 probe=$2
source "$(dirname "$0")/../tally.sh"

# Coprocess: closing our end of its input hangs the command up.
coproc job { exec timeout 20 "$tovlek" "$probe" catch ready wait; }
pid=$job_PID
exec {out}<&"${job[0]}"   # bash closes the coprocess's own once it has ended
read -r -t 20 line <&"$out"
check "coprocess started" test "$line" = ready
exec {job[1]}>&-
wait "$pid"
check "coprocess hung up with status 0" test $? = 0
read -r -t 20 line <&"$out"
check "coprocess command got SIGHUP" test "$line" = hup

check "pipeline: the writer ends, the command is hung up" hangs_up "$tovlek" "$probe"
check "pipeline: the writer never ends, every status is relayed" relays "$tovlek" "$probe"

# timeout signals tovlek (and, without --foreground, its process group too);
# the command must not outlive it. The command holds our output pipe, so the
# output ends only once it is gone: that must come well before the probe's
# own 60 s.
for how in "" --foreground; do
  exec {hold}< <(exec sleep 30 2>/dev/null) # an input that stays open
  started=$SECONDS
  out=$(timeout $how 1 "$tovlek" "$probe" ready wait <&"$hold"; echo "status=$?")
  exec {hold}<&-
  check "timeout $how: status 124, the command ended" test "$out" = $'ready\nstatus=124'
  check "timeout $how: nothing left running" test $((SECONDS - started)) -lt 20
done

finish shell
