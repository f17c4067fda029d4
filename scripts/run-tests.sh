#!/usr/bin/env bash
# The whole test suite on one sanitized build (g++, ASan+UBSan): configure, build, then every
# ctest label. The fuzz targets run there too, on our replay driver (fuzz-smoke); the clang
# libFuzzer build is separate (`make fuzz`). Prints the wall and CPU time of each stage.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$("$ROOT/scripts/build-jobs.sh")}"
TEST_JOBS="${TEST_JOBS:-$(nproc)}"
own_report=0
[[ -n "${MARROWDALE_STAGE_TIMES:-}" ]] || own_report=1
# shellcheck source=scripts/stage-times.sh
source "$ROOT/scripts/stage-times.sh"

stage "configure (g++, ASan+UBSan)" make --no-print-directory build/test/build.ninja
# A build step that dies without a compiler message (out of memory or disk) is retried once
# with half the jobs and every remaining step attempted, so a real error is printed in full.
build_tests() {
  cmake --build build/test -j "$JOBS" && return 0
  echo "build: a step failed with $JOBS jobs; memory and disk now:"
  free -m 2>/dev/null || true
  df -h build/test 2>/dev/null || true
  local fewer=$(((JOBS + 1) / 2))
  echo "build: retrying the remaining steps with $fewer jobs"
  cmake --build build/test -j "$fewer" -- -k 0
}
stage "build (g++, ASan+UBSan)" build_tests

log="build/test/ctest-summary.txt"
run_ctest() {
  ctest --test-dir build/test --output-on-failure --timeout 900 -j "$TEST_JOBS" -L 'unit|integration|interop|fuzz-smoke' 2>&1 |
    tee "$log"
  return "${PIPESTATUS[0]}"
}
rc=0
stage "ctest" run_ctest || rc=$?
grep -A 40 'The following tests FAILED' "$log" || true
if ((own_report)); then
  stage_report
  rm -f "$MARROWDALE_STAGE_TIMES"
fi
summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
echo "make test: ${summary:-no tests ran}"
exit "$rc"
