#!/usr/bin/env bash
# Runs one libFuzzer binary for a fixed time on a scratch copy of its seed corpus.
# Usage: run_fuzzer.sh <binary> <seconds> <seed corpus> <work folder>
# Exit 0 when nothing was found; a finding leaves its input in the work folder.
set -u
bin=$1 secs=$2 seeds=$3 work=$4
mkdir -p "$work/corpus" "$work/artifacts"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
