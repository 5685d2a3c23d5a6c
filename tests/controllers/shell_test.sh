#!/usr/bin/env bash
# bash drives tovlek: a coprocess whose input is closed is hung up, and a
# pipeline relays the command's status or hangs it up when its writer ends.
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

# Pipeline: the writer ends, the command is hung up. The writer waits (20 s at
# most) until the command is ready, so that the hang-up finds its handler.
lines=$(mktemp)
{
  printf 'data\n'
  for _ in $(seq 2000); do grep -q ready "$lines" && break; sleep 0.01; done
} | timeout 20 "$tovlek" "$probe" catch ready wait >"$lines"
check "pipeline hung up with status 0" test "${PIPESTATUS[1]}" = 0
check "pipeline command got SIGHUP" test "$(cat "$lines")" = $'ready\nhup'
rm -f "$lines"

# Pipeline: the writer never ends, the command's status is relayed.
yes | timeout 20 "$tovlek" "$probe" sleep 50 exit 3
check "pipeline relays status 3" test "${PIPESTATUS[1]}" = 3
yes | timeout 20 "$tovlek" "$probe" signal 9
check "pipeline relays 128+9" test "${PIPESTATUS[1]}" = 137

finish shell
