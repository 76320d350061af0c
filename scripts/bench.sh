#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# bench.sh BUILD_DIR: runs every benchmark program that the build made (bench/*/bench_*).
set -eu
build=$1
found=0
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ $found -eq 1 ] || echo "no benchmarks built"
