#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# run_fuzzer.sh FUZZER SEED_CORPUS WORK_DIR
# Runs one fuzzer for FUZZ_SECONDS (default 30) on the committed seed corpus. What it finds
# goes to WORK_DIR (new inputs in corpus/, a crashing input as crash-*, leak-*, timeout-*),
# never into the source tree. Fails on a crash, a sanitizer report, a leak or a hang.
set -eu
fuzzer=$1
seeds=$2
work=$3
seconds=${FUZZ_SECONDS:-30}
mkdir -p "$work/corpus"
here=$(dirname "$0")
dict=
name=$(basename "$seeds")
if [ -f "$here/$name.dict" ]; then
  dict="-dict=$here/$name.dict"
fi
# halt_on_error: a UBSan report ends the run like a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
exec "$fuzzer" $dict -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
