#!/usr/bin/env bash
# The bash completion is registered for tovlek, completes the first word to
# executable paths as they stand (no PATH lookup) and every later word as the
# named command completes its own.
#
#   completion_test.sh COMPLETION_FILE [BASH_COMPLETION]
#
# BASH_COMPLETION is bash-completion's main script, whose helpers the
# completion calls; CMake leaves it out where it found none, and the test
# is skipped (status 77).
set -u
if (($# < 2)); then
  echo "skipped: bash-completion is not installed (CMake found no bash_completion script)," \
    "and the completion needs its helpers"
  exit 77
fi
source "$(dirname "$0")/tally.sh"
source "$2"
declare -F _init_completion >/dev/null || { echo "FAIL: $2 did not load bash-completion"; exit 1; }
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sub"
touch "$work/runme" "$work/plain"
chmod +x "$work/runme"
# Relative words are completed from here.
cd "$work" || exit 1

# What bash would call for tovlek: the function the completion registered.
compspec=$(complete -p tovlek 2>/dev/null)
registered() { [[ $compspec =~ -F\ ([^ ]+)\ tovlek$ ]]; }
check "registered for tovlek" registered
func=${BASH_REMATCH[1]:-false}

complete_line() { # the words of a line; completes the last one
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" tovlek "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}
has() { [[ " ${COMPREPLY[*]} " == *" $1 "* ]]; }
# The whole reply, sorted, is exactly these words: none missing, none more.
is() { [[ $(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ') == "$1" ]]; }

complete_line tovlek "$work/"
check "first word: executables" has "$work/runme"
check "first word: directories" has "$work/sub"
check "first word: no plain files, nothing but those" is "$work/runme $work/sub"

# Commands in PATH that start with r (rm, read, ...) are no path here.
complete_line tovlek r
check "first word: a relative path as it stands, no PATH lookup" is runme

# A command with a completion of its own, reached by its path.
fakecmd_words() { COMPREPLY=($(compgen -W "alpha beta" -- "$2")); }
complete -F fakecmd_words fakecmd
complete_line tovlek /opt/tools/fakecmd al
check "later words: the command's own completion" is alpha

finish completion
