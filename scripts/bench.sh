#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# bench.sh [--quick] BUILD_DIR: runs every benchmark, one after the other: each folder
# bench/NAME/ with a CMakeLists.txt builds BUILD_DIR/bench/NAME/bench_NAME, which prints its
# figures (make bench).
# --quick (make bench-quick): each once in its short mode (ZULAN_BENCH_QUICK=1: fewer
# repeats, shorter spans, rough figures), its output shown and kept in
# BUILD_DIR/bench-quick/NAME.log; it fails when a benchmark is not built, ends with an error
# or after 10 minutes, or prints no figure (a decimal number, or a number with its unit) or one that is no number
# (nan, inf). One line per benchmark at the end.
set -u
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
build=${1:?"usage: scripts/bench.sh [--quick] BUILD_DIR"}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
names=()
for d in "$source_dir"/bench/*/; do
  [ -f "$d/CMakeLists.txt" ] && names+=("$(basename "$d")")
done
if [ $quick -eq 0 ]; then
  set -e
  found=0
  for name in "${names[@]}"; do
    b="$build/bench/$name/bench_$name"
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b"
  done
  [ $found -eq 1 ] || echo "no benchmarks built"
  exit 0
fi

logs="$build/bench-quick"
mkdir -p "$logs"
export ZULAN_BENCH_QUICK=1
summary=()
failed=0
for name in "${names[@]}"; do
  b="$build/bench/$name/bench_$name"
  log="$logs/$name.log"
  if [ ! -x "$b" ]; then
    summary+=("bench_$name: FAILED, not built ($b)")
    failed=1
    continue
  fi
  echo "== bench_$name (short mode; log: $log)"
  start=$(date +%s)
  timeout --kill-after=30 600 "$b" >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  cat "$log"
  figures=$(grep -cE '[0-9]\.[0-9]|[0-9] ?(ms|us|s|%|MB|kB|GB)\b' "$log")
  if [ $rc -ne 0 ]; then
    why="ended with exit code $rc$( [ $rc -eq 124 ] && echo ' (timed out)')"
  elif [ "$figures" -eq 0 ]; then
    why="printed no figure"
  elif grep -qiwE -- '-?(nan|inf)' "$log"; then
    why="printed a figure that is no number: $(grep -iwE -- '-?(nan|inf)' "$log" | head -1)"
  else
    summary+=("bench_$name: ok in $took s, figures on $figures lines")
    continue
  fi
  summary+=("bench_$name: FAILED, $why ($took s; log: $log)")
  failed=1
done
echo "== bench-quick"
printf '%s\n' "${summary[@]}"
exit $failed
