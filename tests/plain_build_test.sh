#!/usr/bin/env bash
# A packager's build, `cmake -S . -B b && cmake --build b` with no option,
# builds tovlek from a C++ compiler and CMake alone: GoogleTest is not
# looked for, nothing is linked statically (so no libc.a is needed, which
# some distributions package apart), no benchmark is built and no warning is
# an error. The binary it makes runs.
#
#   plain_build_test.sh SOURCE_DIR PROBE
set -u
src=$1 probe=$2
source "$(dirname "$0")/tally.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
b=$work/b

check "cmake -S . -B b" eval 'cmake -S "$src" -B "$b" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1'
check "cmake --build b" eval 'cmake --build "$b" -j 4 >>"$work/log" 2>&1'
check "tovlek built, dynamic" eval 'readelf -lW "$b/tovlek" | grep -q INTERP'
check "the binary relays and hangs up" eval 'relays "$b/tovlek" "$probe" && hangs_up "$b/tovlek" "$probe"'
links=$(find "$b" -name link.txt)
check "no static link" eval '! grep -l -e "-static" $links'
check "no benchmark" test ! -d "$b/bench"
check "no warning is an error" eval '! grep -rl -e "-Werror" --include=flags.make "$b"'
((failed == 0)) || cat "$work/log"

finish plain-build
