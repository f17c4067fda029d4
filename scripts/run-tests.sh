#!/usr/bin/env bash
# The whole test suite on one sanitized build (g++, ASan+UBSan): configure, build, then every
# ctest label. The fuzz targets run there too, on our replay driver (fuzz-smoke); the clang
# libFuzzer build is separate (`make fuzz`). Prints the wall and CPU time of each stage.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
own_report=0
[[ -n "${MARROWDALE_STAGE_TIMES:-}" ]] || own_report=1
# shellcheck source=scripts/stage-times.sh
source "$ROOT/scripts/stage-times.sh"

stage "configure (g++, ASan+UBSan)" make --no-print-directory build/test/build.ninja
stage "build (g++, ASan+UBSan)" cmake --build build/test -j "$JOBS"

log="build/test/ctest-summary.txt"
run_ctest() {
  ctest --test-dir build/test --output-on-failure --timeout 900 -j "$JOBS" -L 'unit|integration|interop|fuzz-smoke' 2>&1 |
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
