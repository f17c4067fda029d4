#!/usr/bin/env bash
# The whole test suite: sanitized build, fuzz build, then every ctest label.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

stage() { # stage <name> <command...>
  local name="$1"; shift
  local t0=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - t0)) s"
}

stage "configure+build (g++, ASan+UBSan)" make --no-print-directory build-test JOBS="$JOBS"
stage "configure+build fuzz targets (clang)" make --no-print-directory build-fuzz JOBS="$JOBS"

log="build/test/ctest-summary.txt"
set +e
stage "ctest" ctest --test-dir build/test --output-on-failure -j "$JOBS" -L 'unit|integration|interop|fuzz-smoke' \
  2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
echo "make test: ${summary:-no tests ran}"
exit "$rc"
