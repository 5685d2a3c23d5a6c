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
