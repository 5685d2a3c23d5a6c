#!/usr/bin/env bash
# packaging/release, run twice from this commit in two fresh clones at other
# paths, the second with another umask, its sources dated years back and
# started in a later second, gives the same bytes: every file of dist/, every
# staged file and every binary. Both are given a maintainer. The first run's
# dist/ stays in OUT/one/dist for the tests of what a release holds
# (release_contents_test.py, packages/dist_test.py), which need this one as
# their fixture: the release is made twice per test run, and only here.
#
#   release_test.sh SOURCE_DIR OUT MAINTAINER
set -u
export LC_ALL=C
src=$1 out=$2 maintainer=$3
source "$(dirname "$0")/tally.sh"
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null) || { echo "not a git checkout: nothing to release"; exit 77; }
rm -rf "$out"
mkdir -p "$out"

clone() { # DIR: a fresh clone of the commit
  git clone -q --no-checkout "$src" "$1" && git -C "$1" checkout -q "$commit"
}
release() { # DIR: runs the release there, its output in DIR.log
  (cd "$1" && env -u SOURCE_DATE_EPOCH packaging/release --maintainer "$maintainer") >"$1.log" 2>&1 ||
    { cat "$1.log"; return 1; }
}

one=$out/one two=$out/elsewhere/a/longer/path/tovlek
clone "$one" && check "release in $one" release "$one"
start=$(date +%s)
(umask 077 && clone "$two") && find "$two" -path "$two/.git" -prune -o -exec touch -h -d 2001-02-03 {} +
# The second run starts in a later second than the first ended in.
for _ in $(seq 30); do (($(date +%s) > start)) && break; sleep 0.1; done
check "the second run is started in a later second" test "$(date +%s)" -gt "$start"
check "release in $two, under umask 077, sources dated 2001" eval '(umask 077 && release "$two")'

# The same files, byte for byte: the release's, the staged installs, and
# each architecture's unstripped binary.
made() { (cd "$1" && find dist build-release/stage build-release/*/tovlek -type f | sort); }
check "both made the same files" test "$(made "$one")" = "$(made "$two")"
check "some files were made" test -n "$(made "$one")"
for f in $(made "$one"); do
  check "$f: the same bytes" cmp -s "$one/$f" "$two/$f"
done
rm -rf "$two"

finish release
