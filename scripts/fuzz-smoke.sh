#!/usr/bin/env bash
# Runs one libFuzzer target over its seed corpus for a few seconds.
# usage: fuzz-smoke.sh <fuzzer> <seed corpus> <work dir> <seconds>
set -euo pipefail
fuzzer="$1" corpus="$2" work="$3" seconds="$4"
if [[ ! -x "$fuzzer" ]]; then
  echo "fuzz target not built: $fuzzer" >&2
  exit 1
fi
rm -rf "$work" && mkdir -p "$work/corpus"
# Seeds first, unchanged; new inputs go to the work copy only.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus" "$corpus"
