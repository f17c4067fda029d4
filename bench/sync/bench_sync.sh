#!/usr/bin/env bash
# Side-by-side timings of marrowdale-client-sync against the tools a user would pick,
# in one run, on one nginx release server over HTTPS on loopback (page cache warm):
#   (a) full sync of FILES files / MIB MiB into an empty game folder, against one curl
#       process fetching the same URLs (descriptor, manifest, files) over one keep-alive
#       connection (`curl -K config`), and `curl --parallel --parallel-max 4`;
#   (b) second sync (every file verified, nothing downloaded), against `openssl dgst
#       -sha256` and `sha256sum` over the same files, in one process and with `xargs -P4`;
#   (c) second sync of a small release (SMALL_FILES files), against curl fetching the
#       same URLs;
#   and the peak resident memory of each; then the system calls of one second sync
#   (strace -c -f), per managed file, and the timeline of a second sync
#   (bench/sync/noop_timeline.sh: run lock, hashing, database, record, exit; exec to main).
# Every measurement is repeated REPEAT times; the table shows the best and the median
# time, and the ratios use the best of each side (the machine may be shared). The whole
# table is made for each release size in BENCH_MIB.
# With BENCH_BEFORE set to another build of the program, that build is measured in the
# same rounds on the same files (rows marked "before").
# Usage: bench/sync/bench_sync.sh [BIN] (default: build/release/bin/marrowdale-client-sync)
# Environment: BENCH_FILES (300), BENCH_MIB ("256 1024"), BENCH_REPEAT (5),
#              BENCH_SMALL_FILES (5), BENCH_BEFORE (unset).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${1:-$ROOT/build/release/bin/marrowdale-client-sync}"
SERVER="$ROOT/tools/release_server/release_server.sh"
FILES="${BENCH_FILES:-300}"
SIZES="${BENCH_MIB:-256 1024}"
BEFORE="${BENCH_BEFORE:-}"
REPEAT="${BENCH_REPEAT:-5}"
SMALL_FILES="${BENCH_SMALL_FILES:-5}"
RELEASE=release_20260501_V1
TIME=/usr/bin/time

[[ -x "$BIN" ]] || { echo "bench: $BIN is missing (make build-release)" >&2; exit 1; }
[[ -z "$BEFORE" || -x "$BEFORE" ]] || { echo "bench: BENCH_BEFORE=$BEFORE is not a program" >&2; exit 1; }
[[ -x "$TIME" ]] || { echo "bench: $TIME is missing (apt-get install time)" >&2; exit 1; }
command -v curl > /dev/null && command -v openssl > /dev/null && command -v sha256sum > /dev/null ||
  { echo "bench: curl, openssl and sha256sum are needed" >&2; exit 1; }
WORK="$(mktemp -d)"
stop() {
  bash "$SERVER" stop "$WORK/server" > /dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap stop EXIT

# ---- measuring ---------------------------------------------------------------
# measure NAME COMMAND...: runs the command once, appends "seconds peak_kib" to
# $WORK/results/NAME.
measure() {
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  if ! "$TIME" -f %M -o "$WORK/rss" "$@" > /dev/null 2> "$WORK/stderr"; then
    echo "bench: $name failed: $*" >&2
    cat "$WORK/stderr" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(tail -1 "$WORK/rss")" >> "$WORK/results/$name"
}
best() { sort -n "$WORK/results/$1" | head -1 | cut -d' ' -f1; }
median() { sort -n "$WORK/results/$1" | awk '{ v[NR] = $1 } END { printf "%.4f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_mb() { sort -n -k2 "$WORK/results/$1" | tail -1 | awk '{ printf "%.1f", $2 / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

sync_command() { # sync_command PROGRAM SERVER_URL GAME HOME: sets SYNC to the command line
  local program="$1"; shift
  SYNC=("$program" sync --server-url "$1" --minecraft-dir "$2" --marrowdale-home "$3" --db "$3/client.duckdb"
    --skip-java-repair --no-report --allow-while-running)
}

# curl_config SITE SERVER_URL OUT_DIR > config: the URLs a sync fetches, each with an output file.
curl_config() {
  local site="$1" base="$2" out="$3" p
  printf 'url = "%sdownloads/current-release.json"\noutput = "%s/current-release.json"\n' "$base" "$out"
  printf 'url = "%sdownloads/releases/%s/client-sync-manifest.tsv"\noutput = "%s/manifest.tsv"\n' "$base" "$RELEASE" "$out"
  while IFS=$'\t' read -r _ name _ _ p; do
    printf 'url = "%s%s"\noutput = "%s/%s"\n' "$base" "$p" "$out" "$name"
  done < "$site/downloads/releases/$RELEASE/client-sync-manifest.tsv"
}

row() { # row LABEL NAME [PEER_NAME]
  local ratio_text=""
  [[ -n "${3:-}" ]] && ratio_text="$(ratio "$(best "$2")" "$(best "$3")")"
  printf '  %-50s %8.3f s %8.3f s %8s MB  %s\n' "$1" "$(best "$2")" "$(median "$2")" "$(peak_mb "$2")" "$ratio_text"
}
program() { [[ "$1" == before ]] && echo "$BEFORE" || echo "$BIN"; }

# ---- one release size --------------------------------------------------------
# bench_size MIB: generates the release, starts the server, runs the rounds and prints
# the table and the system calls per file of a second sync.
bench_size() {
  local MIB="$1" r port url small_url per
  local -a programs=(after) installed
  [[ -n "$BEFORE" ]] && programs=(before after)
  rm -rf "$WORK/site" "$WORK/results"; mkdir -p "$WORK/results"
  echo "bench: generating $FILES files / $MIB MiB and a $SMALL_FILES-file release"
  bash "$SERVER" release "$WORK/site" "$RELEASE" --no-defaults --bulk "$FILES" "$MIB"
  # The small release lives under /small/ of the same server.
  bash "$SERVER" release "$WORK/site/small" "$RELEASE" --no-defaults --bulk "$SMALL_FILES" 1
  port=$(bash "$SERVER" start "$WORK/server" "$WORK/site")
  url="https://127.0.0.1:$port/"
  small_url="${url}small/"
  # The program trusts the server's CA as a player's machine trusts its anchors: no CA file
  # named, a folder of hashed certificates beside the system's bundle (SSL_CERT_DIR).
  # curl is handed the CA file itself, its cheapest form.
  rm -rf "$WORK/trust"; mkdir -p "$WORK/trust"
  cp "$WORK/server/ca.pem" "$WORK/trust/"
  openssl rehash "$WORK/trust"
  unset SSL_CERT_FILE
  export SSL_CERT_DIR="$WORK/trust"
  curl_config "$WORK/site" "$url" "$WORK/curl-out" > "$WORK/curl.cfg"
  curl_config "$WORK/site/small" "$small_url" "$WORK/curl-out" > "$WORK/small-curl.cfg"
  CURL=(curl -sS --fail --cacert "$WORK/server/ca.pem")

  for ((r = 1; r <= REPEAT; r++)); do
    echo "bench: round $r of $REPEAT"
    for which in "${programs[@]}"; do
      # ---- (a) full sync ---------------------------------------------------------
      rm -rf "$WORK/game" "$WORK/home"
      sync_command "$(program "$which")" "$url" "$WORK/game" "$WORK/home"
      measure "sync_full_$which" "${SYNC[@]}"
      # ---- (b) verify: a second sync over the installed release -----------------
      sync  # written files reach the disk before the verification is timed
      measure "sync_verify_$which" "${SYNC[@]}"
      # ---- (c) small release, second sync --------------------------------------
      rm -rf "$WORK/small-game" "$WORK/small-home"
      sync_command "$(program "$which")" "$small_url" "$WORK/small-game" "$WORK/small-home"
      "${SYNC[@]}" > /dev/null
      measure "sync_small_second_$which" "${SYNC[@]}"
    done
    rm -rf "$WORK/curl-out"; mkdir -p "$WORK/curl-out"
    measure curl_keepalive "${CURL[@]}" -K "$WORK/curl.cfg"
    rm -rf "$WORK/curl-out"; mkdir -p "$WORK/curl-out"
    measure curl_parallel4 "${CURL[@]}" --parallel --parallel-max 4 -K "$WORK/curl.cfg"
    mapfile -t installed < <(find "$WORK/game/mods" -type f -name '*.jar' | sort)
    measure openssl_dgst openssl dgst -sha256 "${installed[@]}"
    measure sha256sum sha256sum "${installed[@]}"
    per=$(( (${#installed[@]} + 3) / 4 ))
    printf '%s\0' "${installed[@]}" > "$WORK/installed.list"
    measure openssl_dgst_P4 xargs -0 -P4 -n "$per" -a "$WORK/installed.list" openssl dgst -sha256
    measure sha256sum_P4 xargs -0 -P4 -n "$per" -a "$WORK/installed.list" sha256sum
    rm -rf "$WORK/curl-out"; mkdir -p "$WORK/curl-out"
    measure curl_small "${CURL[@]}" -K "$WORK/small-curl.cfg"
  done

  echo
  echo "bench: $FILES files / $MIB MiB over HTTPS on loopback, best and median of $REPEAT"
  printf '  %-50s %10s %10s %11s  %s\n' "" "best" "median" "peak RSS" "ratio (best)"
  for which in "${programs[@]}"; do
    echo "(a) full sync into an empty game folder ($which)"
    row "marrowdale-client-sync vs curl keep-alive" "sync_full_$which" curl_keepalive
    row "marrowdale-client-sync vs curl --parallel-max 4" "sync_full_$which" curl_parallel4
    echo "(b) second sync, every file verified ($which)"
    row "marrowdale-client-sync vs openssl dgst" "sync_verify_$which" openssl_dgst
    row "marrowdale-client-sync vs sha256sum" "sync_verify_$which" sha256sum
    row "marrowdale-client-sync vs openssl dgst -P4" "sync_verify_$which" openssl_dgst_P4
    row "marrowdale-client-sync vs sha256sum -P4" "sync_verify_$which" sha256sum_P4
    echo "(c) $SMALL_FILES-file release, second sync ($which)"
    row "marrowdale-client-sync vs curl (same URLs)" "sync_small_second_$which" curl_small
  done
  echo "peers"
  row "curl -K (one keep-alive connection)" curl_keepalive
  row "curl --parallel --parallel-max 4" curl_parallel4
  row "openssl dgst -sha256 (one process)" openssl_dgst
  row "sha256sum (one process)" sha256sum
  row "xargs -P4 openssl dgst -sha256" openssl_dgst_P4
  row "xargs -P4 sha256sum" sha256sum_P4
  row "curl -K (same $((SMALL_FILES + 2)) URLs)" curl_small

  # ---- system calls of one second sync, per managed file ------------------------
  if command -v strace > /dev/null; then
    for which in "${programs[@]}"; do
      sync_command "$(program "$which")" "$url" "$WORK/game" "$WORK/home"
      strace -c -f -o "$WORK/strace.txt" "${SYNC[@]}" > /dev/null
      echo "(d) system calls of a second sync per managed file ($which, $FILES files; strace -c -f):"
      # calls are the 4th column; the last names the system call (or "total")
      awk -v files="$FILES" '$1 ~ /^[0-9.]+$/ { n[$NF] = $4 }
          END { printf "  all %.1f", n["total"] / files
                split("newfstatat statx read pread64 openat madvise munmap mmap futex", shown, " ")
                for (i = 1; i in shown; i++) if (shown[i] in n) printf "  %s %.1f", shown[i], n[shown[i]] / files
                printf "\n" }' "$WORK/strace.txt"
    done
  else
    echo "(d) strace is missing: no system-call counts"
  fi

  # ---- where the time of a second sync goes --------------------------------------
  if command -v strace > /dev/null; then
    echo "(e) timeline of a second sync ($FILES files)"
    for which in "${programs[@]}"; do
      sync_command "$(program "$which")" "$url" "$WORK/game" "$WORK/home"
      bash "$ROOT/bench/sync/noop_timeline.sh" "$which" "$REPEAT" "${SYNC[@]}"
    done
  fi
  bash "$SERVER" stop "$WORK/server" > /dev/null 2>&1 || true
}

for size in $SIZES; do
  bench_size "$size"
done
echo
echo "goals: (a) <= 1.00 against both curl peers; (b) <= 0.50 against openssl dgst;"
echo "       (c) <= 0.200 s; peak RSS of the full sync <= 60 MB"
