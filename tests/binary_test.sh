#!/usr/bin/env bash
# The release binary is static, and on musl carries nothing of glibc.
#
#   binary_test.sh BINARY LIBC
set -u
bin=$1 libc=$2
source "$(dirname "$0")/tally.sh"

check "no program interpreter: static" eval '! readelf -lW "$bin" | grep -q INTERP'
check "no dynamic section" eval '! readelf -dW "$bin" | grep -q NEEDED'
if [[ $libc == musl ]]; then
  # glibc's start-up files add an ABI note, and its code names itself.
  check "musl: no glibc ABI note" eval '! readelf -SW "$bin" | grep -q note.ABI-tag'
  check "musl: no trace of glibc" eval '! strings -a "$bin" | grep -qi glibc'
fi

finish binary
