#!/usr/bin/env bash
# The bash completion completes the first word to executable paths and every
# later word as the named command completes its own.
#
#   completion_test.sh COMPLETION_FILE
set -u
source "$(dirname "$0")/tally.sh"
source /usr/share/bash-completion/bash_completion
source "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sub"
touch "$work/runme" "$work/plain"
chmod +x "$work/runme"

complete_line() { # the words of a line; completes the last one
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tovlek tovlek "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}
has() { local w=$1; shift; [[ " ${COMPREPLY[*]} " == *" $w "* ]]; }

complete_line tovlek "$work/"
check "first word: executables" has "$work/runme"
check "first word: directories" has "$work/sub"
check "first word: no plain files" eval '! has "$work/plain"'

# A command with a completion of its own, reached by its path.
fakecmd_words() { COMPREPLY=($(compgen -W "alpha beta" -- "$2")); }
complete -F fakecmd_words fakecmd
complete_line tovlek /opt/tools/fakecmd al
check "later words: the command's own completion" test "${COMPREPLY[*]}" = alpha

finish completion
