# Sourced by .ci/run and scripts/run-tests.sh: runs named stages and reports the wall time and
# the CPU time (user + system, of every child process the stage waited for) of each.
#   stage <name> <command...>   runs the command; returns its exit status
#   stage_report                prints every stage recorded so far and their sum
# Stages are recorded in $MARROWDALE_STAGE_TIMES (a file), so that nested scripts add to one table.

: "${MARROWDALE_STAGE_TIMES:=$(mktemp "${TMPDIR:-/tmp}/stage-times.XXXXXX")}"
export MARROWDALE_STAGE_TIMES

# Sets _stage_cpu to the CPU milliseconds used by this shell and its waited-for children, from
# the `times` builtin. It must run in this shell, not in a $(...) subshell, whose children are
# not this shell's.
_stage_cpu=0
_stage_read_cpu() {
  local file="$MARROWDALE_STAGE_TIMES.cpu"
  times > "$file"
  _stage_cpu=$(awk '{ for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] } }
                    END { printf "%d\n", s * 1000 }' "$file")
  rm -f "$file"
}

_stage_now_ms() {
  local t
  t=$(date +%s%N 2>/dev/null)
  if [[ "$t" =~ ^[0-9]+$ ]]; then echo $((t / 1000000)); else echo $((SECONDS * 1000)); fi
}

_stage_line() { # name wall_ms cpu_ms
  awk -v n="$1" -v w="$2" -v c="$3" \
    'BEGIN { printf "%-34s wall %7.1f s   CPU %7.1f s (%5.1f min)\n", n, w / 1000, c / 1000, c / 60000 }'
}

stage() {
  local name="$1"; shift
  local w0 c0 w1 c1 rc=0
  w0=$(_stage_now_ms); _stage_read_cpu; c0=$_stage_cpu
  echo "== $name"
  "$@" || rc=$?
  w1=$(_stage_now_ms); _stage_read_cpu; c1=$_stage_cpu
  printf '%s\t%s\t%s\n' "$name" $((w1 - w0)) $((c1 - c0)) >> "$MARROWDALE_STAGE_TIMES"
  local failed=""
  [[ $rc -eq 0 ]] || failed="  (exit $rc)"
  echo "== $(_stage_line "$name" $((w1 - w0)) $((c1 - c0)))$failed"
  return "$rc"
}

stage_report() {
  local name wall cpu tw=0 tc=0
  echo "== times (CPU = user + system of all child processes)"
  while IFS=$'\t' read -r name wall cpu; do
    _stage_line "$name" "$wall" "$cpu"
    tw=$((tw + wall)); tc=$((tc + cpu))
  done < "$MARROWDALE_STAGE_TIMES"
  _stage_line "total" "$tw" "$tc"
}
