#!/usr/bin/env bash
# cpack -G DEB builds a package with complete metadata; its contents run from
# a scratch root, and dpkg installs it into a scratch root and removes it
# cleanly.
#
#   package_test.sh BUILD_DIR PROBE VERSION
set -u
build=$1 probe=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/tally.sh"

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1)
deb=$(ls "$work"/out/tovlek_*.deb 2>/dev/null | head -n 1)
check "cpack built a .deb" test -n "$deb"
[[ -n $deb ]] || { cat "$work/cpack.log"; finish package; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
check "Package" test "$(field Package)" = tovlek
check "Version is the project's" test "$(field Version)" = "$version"
check "Architecture is dpkg's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Maintainer" test -n "$(field Maintainer)"
check "Section" test "$(field Section)" = utils
check "Description, summary and long text" test "$(field Description | wc -l)" -ge 2
check "Description lines fit 80 columns" test -z "$(field Description | awk 'length > 80')"
check "Recommends bash-completion" test "$(field Recommends)" = bash-completion
check "Depends as dpkg-shlibdeps computed it" test "$(field Depends)" = "$(
  cd "$work" && mkdir -p debian && touch debian/control &&
    dpkg-shlibdeps -O -e"$build/tovlek" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"

# lintian, Debian's package checker: no error and no warning. Its one
# override, for the static binary, says why in packaging/lintian-overrides.
check "lintian: no error, no warning" lintian --fail-on error,warning "$deb"

dpkg-deb -x "$deb" "$work/root"
check "binary stripped" eval '! readelf -SW "$work/root/usr/bin/tovlek" | grep -q "\.symtab"'
check "man page compressed" test -f "$work/root/usr/share/man/man1/tovlek.1.gz"
check "copyright in Debian's format" grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$work/root/usr/share/doc/tovlek/copyright"
check "extracted binary relays every status" relays "$work/root/usr/bin/tovlek" "$probe"
check "extracted binary hangs up" hangs_up "$work/root/usr/bin/tovlek" "$probe"

# A scratch root with a dpkg database of its own.
db="$work/dpkgroot"
mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates"
touch "$db/var/lib/dpkg/status"
check "dpkg -i into a scratch root" dpkg --root="$db" --force-not-root --log=/dev/null -i "$deb" >/dev/null
check "installed binary present" test -x "$db/usr/bin/tovlek"
check "installed binary hangs up" hangs_up "$db/usr/bin/tovlek" "$probe"
check "dpkg -r removes it" dpkg --root="$db" --force-not-root --log=/dev/null -r tovlek >/dev/null
check "no file left behind" test -z "$(find "$db/usr" -type f 2>/dev/null)"

finish package
