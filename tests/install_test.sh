#!/usr/bin/env bash
# cmake --install puts the program, its man page and its completion where
# GNUInstallDirs says, under a prefix and under DESTDIR staging, and the
# installed binary works.
#
#   install_test.sh BUILD_DIR PROBE
set -u
build=$1 probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/tally.sh"
works() { # the installed binary relays every status and hangs up
  relays "$1" "$probe" && hangs_up "$1" "$probe"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/tovlek share/man/man1/tovlek.1.gz share/bash-completion/completions/tovlek \
  share/doc/tovlek/copyright share/doc/tovlek/changelog.gz; do
  check "prefix: $f installed" test -f "$work/prefix/$f"
done
check "prefix: bin/tovlek executable" test -x "$work/prefix/bin/tovlek"
check "prefix: the installed binary works" works "$work/prefix/bin/tovlek"

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/tovlek usr/share/man/man1/tovlek.1.gz usr/share/bash-completion/completions/tovlek; do
  check "DESTDIR: $f staged" test -f "$work/stage/$f"
done
check "DESTDIR: the staged binary works" works "$work/stage/usr/bin/tovlek"
check "man page found under the prefix" sh -c "man -M '$work/prefix/share/man' -w tovlek >/dev/null"

finish install
