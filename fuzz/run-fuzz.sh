#!/usr/bin/env bash
# run-fuzz.sh <fuzzer> <seed dir> <work dir> <seconds>
# Runs a libFuzzer target on a fresh copy of its seeds for a bounded time.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp -r "$seeds"/. "$work/corpus/"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
