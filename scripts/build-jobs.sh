#!/usr/bin/env bash
# Prints how many compile jobs to run at once: one per core, but no more than the memory
# available allows. A sanitized unity batch of the coroutine-heavy tests takes up to 2 GB
# in cc1plus, so each job is given 2.5 GB; a machine with many cores and little memory
# would otherwise have its compilers killed near the end of the build.
set -euo pipefail
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
per_job_kb=$((2500 * 1024))
avail_kb=""
if [[ -r /proc/meminfo ]]; then
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
elif command -v sysctl >/dev/null 2>&1; then
  bytes=$(sysctl -n hw.memsize 2>/dev/null || true)
  [[ "$bytes" =~ ^[0-9]+$ ]] && avail_kb=$((bytes / 1024))
fi
jobs=$cores
if [[ "$avail_kb" =~ ^[0-9]+$ ]]; then
  by_memory=$((avail_kb / per_job_kb))
  ((by_memory < 1)) && by_memory=1
  ((by_memory < jobs)) && jobs=$by_memory
fi
echo "$jobs"
