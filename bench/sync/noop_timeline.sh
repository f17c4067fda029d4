#!/usr/bin/env bash
# Where the time of a second sync goes: runs the given sync command RUNS times under
# strace (only a few system calls are stopped at, through a seccomp filter) and prints
# the median, in ms from the program's exec, of
#   run lock      the run lock taken (its arguments checked, libraries loaded);
#   manifest in   the first verifying thread started;
#   hashing done  the last verifying thread ended;
#   db ready      the database preparation's thread ended;
#   record done   the run lock released (the run's record written, the database closed);
#   exit          the process gone;
# and, where perf can place a probe on the program's `main` (root, uprobes), the time from
# exec to `main` of RUNS more runs: the loading of the program, its libraries and their
# static initialisers.
# Usage: bench/sync/noop_timeline.sh LABEL RUNS PROGRAM ARGS...
# The markers follow how the program runs a sync: the database preparation is the second
# thread it starts after the run lock; the verifying threads are the ones it starts after
# its first connection.
set -euo pipefail
LABEL="$1" RUNS="$2"; shift 2
PROGRAM="$1"
WORK="$(mktemp -d)"
PROBE=bench_sync:main_entry
probed=0
finish() {
  if ((probed)); then perf probe -q -d "$PROBE" > /dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap finish EXIT
if command -v perf > /dev/null && perf probe -q -x "$PROGRAM" -a "$PROBE=main" > /dev/null 2>&1; then
  probed=1
fi

for ((r = 1; r <= RUNS; r++)); do
  strace -f --seccomp-bpf -ttt -e trace=execve,flock,clone3,connect,exit_group -e signal=none \
    -o "$WORK/trace" "$@" > /dev/null 2>&1
  awk -v program="$PROGRAM" '
    function ms(t) { return (t - t0) * 1000 }
    !t0 && index($0, "execve(\"" program "\"") { t0 = $2; pid = $1; next }
    !t0 { next }
    $1 == pid && /flock\(.*LOCK_EX/ && !lock { lock = ms($2); next }
    $1 == pid && /flock\(.*LOCK_UN/ { recorded = ms($2); next }
    $1 == pid && /connect\(/ && !connected { connected = 1; next }
    $1 == pid && /clone3\(/ && match($0, /= [0-9]+$/) {
      tid = substr($0, RSTART + 2)
      if (connected) { worker[tid] = 1; if (!first) first = ms($2) }
      else if (lock && ++afterLock == 2) prep = tid
      next
    }
    /\+\+\+ exited/ {
      if ($1 in worker && ms($2) > hashed) hashed = ms($2)
      if ($1 == prep) ready = ms($2)
      if ($1 == pid) gone = ms($2)
    }
    END { printf "%.1f %.1f %.1f %.1f %.1f %.1f\n", lock, first, hashed, ready, recorded, gone }' \
    "$WORK/trace" >> "$WORK/marks"
  if ((probed)); then
    perf record -q -e sched:sched_process_exec -e "$PROBE" -o "$WORK/perf.data" "$@" > /dev/null 2>&1
    perf script -i "$WORK/perf.data" -F time,event 2>/dev/null |
      awk '/sched_process_exec/ { t0 = $1 + 0 } /main_entry/ && t0 { printf "%.1f\n", ($1 - t0) * 1000; exit }' >> "$WORK/start"
  fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
names=("run lock" "manifest in" "hashing done" "db ready" "record done" "exit")
line=""
for i in 1 2 3 4 5 6; do
  line+="$(printf '%s %s' "${names[i - 1]}" "$(cut -d' ' -f"$i" "$WORK/marks" | median)")  "
done
printf '  %-8s ms from exec, median of %d: %s\n' "$LABEL" "$RUNS" "$line"
if [[ -s "$WORK/start" ]]; then
  printf '  %-8s exec to main, median of %d: %s ms\n' "$LABEL" "$RUNS" "$(median < "$WORK/start")"
else
  printf '  %-8s exec to main: no probe on main (perf with uprobes, as root, is needed)\n' "$LABEL"
fi
