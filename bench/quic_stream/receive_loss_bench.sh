#!/usr/bin/env bash
# Builds receive_loss_bench in the Release build (build/release, as `make build-release`
# configures it) and runs it: one stream's receive buffer under loss (1, 2 and 10 %, repaired 200
# or 2,000 packets later; at 2 and 10 % also with repairs lost again) beside the same bytes in order. Given other builds of the bench (say, of
# an earlier commit, as NAME=PATH), runs them all in turn, three rounds, and prints each row's least
# CPU per transfer for each build side by side, with the bytes moved per byte received.
# Usage: bench/quic_stream/receive_loss_bench.sh [NAME=PATH ...]
# Environment: BENCH_JOBS (2: parallel compile jobs), BENCH_ROUNDS (3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build/release"
if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWDALE_TESTS=OFF -DMARROWDALE_BENCH=ON
fi
cmake --build "$BUILD" -j "${BENCH_JOBS:-2}" --target receive_loss_bench
builds=("this=$BUILD/bench/receive_loss_bench" "$@")
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for ((round = 0; round < ${BENCH_ROUNDS:-3}; ++round)); do
    for build in "${builds[@]}"; do
        "${build#*=}" --benchmark_format=csv 2>/dev/null | grep '^"BM_' >>"$out/${build%%=*}.csv"
    done
done
# csv: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,error_message,allocs,lost,moved_per_byte,moved_per_loss
for build in "${builds[@]}"; do
    name="${build%%=*}"
    awk -F, -v build="$name" '
        { gsub(/"/, "", $1); if (!($1 in cpu) || $4 < cpu[$1]) cpu[$1] = $4; moved[$1] = $13; allocs[$1] = $11; order[$1] = NR }
        END {
            for (row in cpu) printf "%s\t%s\t%.2f ms\t%.3f moved/byte\t%.0f allocs\n", build, row, cpu[row], moved[row], allocs[row] | "sort -t\"\t\" -k2,2V"
        }' "$out/$name.csv"
done
