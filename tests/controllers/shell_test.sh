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

check "pipeline: the writer ends, the command is hung up" hangs_up "$tovlek" "$probe"
check "pipeline: the writer never ends, every status is relayed" relays "$tovlek" "$probe"

finish shell
