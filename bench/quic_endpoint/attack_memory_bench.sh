#!/usr/bin/env bash
# Builds h3-serve, h3-fetch and attack_memory_bench in the Release build (build/release, as
# `make build-release` configures it) and runs the bench: the anonymous memory and CPU time of
# h3-serve under four attacks after the handshake (sparse frames, fragments, unacknowledged PINGs,
# 20,000 requests stopped and then ended with a FIN on one connection), each against a fresh
# server, and a 64 MiB fetch during each beside the same fetch on the idle server.
# `--attack gap` measures instead the server's CPU per round on its QPACK encoder and control
# streams with a gap held, beside the same rounds in order; `--attack spare` its CPU per round when
# the client places its bytes where a window kept for the stream's next burst would fit (an 8 MiB
# burst), beside the same rounds in order.
# Usage: bench/quic_endpoint/attack_memory_bench.sh [bench arguments, e.g. --attack stopped]
# Environment: BENCH_JOBS (2: parallel compile jobs).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build/release"
if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWDALE_TESTS=OFF -DMARROWDALE_BENCH=ON
fi
cmake --build "$BUILD" -j "${BENCH_JOBS:-2}" --target attack_memory_bench h3-serve h3-fetch
exec "$BUILD/bench/attack_memory_bench" "$@"
