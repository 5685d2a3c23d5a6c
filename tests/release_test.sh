#!/usr/bin/env bash
# packaging/release, run twice from this commit in two fresh clones at other
# paths, the second with another umask, its sources dated years back and
# started in a later second, gives the same bytes: every archive, package
# and binary. What it makes is a release: for each architecture of
# cmake/arches an archive and a lintian-clean package holding the same
# stripped static binary, for that architecture, and the same binary as the
# cross build that the suite tested; sums that check; and the other
# packagers' scripts are called with every stripped binary.
#
#   release_test.sh SOURCE_DIR CROSS_BUILD_DIR
set -u
export LC_ALL=C
src=$1 cross=$2
source "$(dirname "$0")/tally.sh"
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null) || { echo "not a git checkout: nothing to release"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clone() { # DIR: a fresh clone of the commit
  git clone -q --no-checkout "$src" "$1" && git -C "$1" checkout -q "$commit"
}
release() { # DIR [ARCH...]: runs the release there, its output in DIR.log
  local dir=$1
  shift
  (cd "$dir" && env -u SOURCE_DATE_EPOCH packaging/release "$@") >"$dir.log" 2>&1 ||
    { cat "$dir.log"; return 1; }
}

one=$work/one/tovlek two=$work/elsewhere/a/longer/path/tovlek
clone "$one" && check "release in $one" release "$one"
start=$(date +%s)
(umask 077 && clone "$two") && find "$two" -path "$two/.git" -prune -o -exec touch -h -d 2001-02-03 {} +
# The second run starts in a later second than the first ended in.
for _ in $(seq 30); do (($(date +%s) > start)) && break; sleep 0.1; done
check "the second run is started in a later second" test "$(date +%s)" -gt "$start"
check "release in $two, under umask 077, sources dated 2001" eval '(umask 077 && release "$two")'

# The same files, byte for byte.
made() { (cd "$1" && find dist build-release/stage -type f | sort); }
check "both made the same files" test "$(made "$one")" = "$(made "$two")"
check "some files were made" test -n "$(made "$one")"
for f in $(made "$one"); do
  check "$f: the same bytes" cmp -s "$one/$f" "$two/$f"
done
mapfile -t arches < <(awk '!/^#/ && NF { print $1 }' "$src/cmake/arches")
for arch in "${arches[@]}"; do
  check "$arch: the same unstripped binary" cmp -s "$one/build-release/$arch/tovlek" "$two/build-release/$arch/tovlek"
done

version=$(sed -n 's/^project(tovlek VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
dist=$one/dist
check "SHA256SUMS checks" eval '(cd "$dist" && sha256sum --quiet -c SHA256SUMS)'
others=$(cd "$dist" && find . -type f ! -name SHA256SUMS -printf '%f\n' | sort)
check "SHA256SUMS names every other file" test "$others" = "$(awk '{ print $2 }' "$dist/SHA256SUMS")"
check "an archive and a package per architecture" test "$(grep -c -e '^tovlek-.*\.tar\.gz$' -e '^tovlek_.*\.deb$' <<<"$others")" = $((2 * ${#arches[@]}))

# What readelf calls each architecture's machine, class and byte order.
declare -A machine=([x86_64]="X86-64 ELF64 little" [aarch64]="AArch64 ELF64 little"
  [armv7l]="ARM ELF32 little" [riscv64]="RISC-V ELF64 little" [s390x]="S/390 ELF64 big"
  [ppc64le]="PowerPC64 ELF64 little" [i686]="80386 ELF32 little")
is_for() { # BINARY ARCH
  local m c e
  read -r m c e <<<"${machine[$2]}"
  readelf -h "$1" | grep -q "Machine:.*$m" && readelf -h "$1" | grep -q "Class:.*$c" &&
    readelf -h "$1" | grep -q "Data:.*$e endian"
}
contents="tovlek-V-A/
tovlek-V-A/bin/
tovlek-V-A/bin/tovlek
tovlek-V-A/share/
tovlek-V-A/share/bash-completion/
tovlek-V-A/share/bash-completion/completions/
tovlek-V-A/share/bash-completion/completions/tovlek
tovlek-V-A/share/doc/
tovlek-V-A/share/doc/tovlek/
tovlek-V-A/share/doc/tovlek/LICENSE
tovlek-V-A/share/doc/tovlek/README.md
tovlek-V-A/share/man/
tovlek-V-A/share/man/man1/
tovlek-V-A/share/man/man1/tovlek.1.gz"
# What the binary is built from, unchanged since the commit?
changed=$(git -C "$src" status --porcelain -- src CMakeLists.txt CMakePresets.json cmake)
lint=()
for arch in "${arches[@]}"; do
  read -r _ triplet debian _ < <(grep "^$arch " "$src/cmake/arches")
  tarball=$dist/tovlek-$version-$arch.tar.gz deb=$dist/tovlek_${version}_$debian.deb
  x=$work/x/$arch
  mkdir -p "$x/deb"
  check "$arch: archive's contents" test "$(tar -tzf "$tarball")" = "${contents//V-A/$version-$arch}"
  tar -xzf "$tarball" -C "$x"
  bin=$x/tovlek-$version-$arch/bin/tovlek
  check "$arch: the binary is for $arch" is_for "$bin" "$arch"
  check "$arch: the binary is stripped" eval '! readelf -SW "$bin" | grep -q "\.symtab"'
  check "$arch: the binary is static" eval '! readelf -lW "$bin" | grep -q INTERP'
  check "$arch: the man page is the build's" cmp -s "$x/tovlek-$version-$arch/share/man/man1/tovlek.1.gz" \
    "$one/build-release/$arch/tovlek.1.gz"
  check "$arch: package for $debian" test "$(dpkg-deb -f "$deb" Architecture)" = "$debian"
  dpkg-deb -x "$deb" "$x/deb"
  check "$arch: the package's binary is the archive's" cmp -s "$x/deb/usr/bin/tovlek" "$bin"
  # The suite ran on the cross build of the same sources: stripped, it is
  # the released binary.
  if [[ -z $changed ]]; then
    "$triplet-strip" -o "$x/tested" "$cross/arch/$arch/tovlek"
    check "$arch: the binary is the one the suite tested" cmp -s "$x/tested" "$bin"
  else
    echo "$arch: the sources have changed since the commit: the tested binary is not compared"
  fi
  lint+=("$deb")
done
# lintian, Debian's package checker, on every package at once.
check "lintian: no error, no warning" lintian --fail-on error,warning "${lint[@]}"

# The other packagers' scripts: called with the version, dist/ and every
# stripped binary, and what they write is summed.
cat >"$one/packaging/wheel.py" <<'EOF'
import pathlib, sys
out = pathlib.Path(sys.argv[sys.argv.index("--out") + 1])
(out / "called-with").write_text("\n".join(sys.argv[1:]) + "\n")
EOF
check "release of x86_64 and s390x with a packager's script" release "$one" x86_64 s390x
check "the script is called with the version, dist/ and each binary" test "$(cat "$dist/called-with")" = \
  "--version
$version
--out
$dist
--binary
x86_64=$one/build-release/stage/x86_64/usr/bin/tovlek
--binary
s390x=$one/build-release/stage/s390x/usr/bin/tovlek"
check "what it writes is summed" grep -q " called-with$" "$dist/SHA256SUMS"

finish release
