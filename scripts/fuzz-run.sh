#!/usr/bin/env bash
# Runs the clang libFuzzer targets over their seed corpora (`make fuzz`).
# usage: fuzz-run.sh <fuzz build dir> <seconds per target> [name regex]
# New inputs go to <fuzz build dir>/fuzz-work/<name>/corpus; the seed corpora stay
# unchanged. Crashes are written to <fuzz build dir>/fuzz-work/<name>/.
set -euo pipefail
build="$1" seconds="$2" filter="${3:-.}"
list="$build/fuzzers.tsv"
if [[ ! -f "$list" ]]; then
  echo "fuzz-run: $list missing; configure the fuzz build first" >&2
  exit 1
fi
failed=()
ran=0
while IFS=$'\t' read -r name corpus; do
  [[ -n "$name" && "$name" =~ $filter ]] || continue
  fuzzer="$build/fuzzers/$name"
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  echo "== $name ($seconds s)"
  ran=$((ran + 1))
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$fuzzer" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$corpus"; then
    failed+=("$name")
  fi
done < "$list"
echo "fuzz-run: $ran targets, ${#failed[@]} failed${failed[*]:+: ${failed[*]}}"
((${#failed[@]} == 0))
