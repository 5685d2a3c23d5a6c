# Sourced by the shell tests. check WHAT COMMAND... runs COMMAND and counts
# it as a pass or a failure; finish NAME prints the closing line and returns
# non-zero when anything failed.
passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
finish() {
  echo "$1: $passed passed, $failed failed"
  ((failed == 0))
}

# until_in FILE TEXT: waits, 20 s at most, until FILE holds TEXT.
until_in() {
  local _
  for _ in $(seq 2000); do grep -q "$2" "$1" && return 0; sleep 0.01; done
  return 1
}

# hangs_up TOVLEK PROBE: in a pipeline whose writer ends once the command is
# ready, tovlek exits 0 and the command gets SIGHUP. tovlek does not wait for
# its child, so the child's "hup" is waited for; a tovlek that never hangs
# up fails here within 20 s.
hangs_up() {
  local lines status ok=0
  lines=$(mktemp)
  { echo data; until_in "$lines" ready; } | timeout 20 "$1" "$2" catch ready wait >"$lines"
  status=${PIPESTATUS[1]}
  until_in "$lines" hup
  [[ $status == 0 && $(<"$lines") == $'ready\nhup' ]] || ok=1
  rm -f "$lines"
  return $ok
}

# relays TOVLEK PROBE: with input that never ends, every row of
# controllers/statuses comes back as tovlek's status.
relays() {
  local actions want got ok=0
  while IFS=$'\t' read -r actions want; do
    [[ -z $actions || $actions == '#'* ]] && continue
    # shellcheck disable=SC2086
    yes | timeout 20 "$1" "$2" $actions
    got=${PIPESTATUS[1]}
    [[ $got == "$want" ]] || { echo "  $actions: status $got, expected $want"; ok=1; }
  done <"$(dirname "${BASH_SOURCE[0]}")/controllers/statuses"
  return $ok
}
