#!/usr/bin/env bash
# Side-by-side HTTP/3 bulk transfers on 127.0.0.1 in one run, our client (h3-fetch) and server
# (h3-serve) against ngtcp2's example peers (gtlsclient, gtlsserver) and Debian's Chromium:
#   clean loopback, SIZE_MB (Chromium: CHROMIUM_MB):
#     client          h3-fetch <- gtlsserver            against  gtlsclient <- gtlsserver
#     server          gtlsclient <- h3-serve            against  gtlsclient <- gtlsserver
#     server/chromium chromium <- h3-serve              against  chromium <- gtlsserver
#   LOSS (10 %) of the short-header datagrams dropped each way by a UDP relay
#   (tools/udp_relay), LOSS_MB, the ngtcp2 server running Reno like ours:
#     loss client          h3-fetch <- gtlsserver --cc=reno    against  gtlsclient <- gtlsserver --cc=reno
#     loss server          gtlsclient <- h3-serve              against  gtlsclient <- gtlsserver --cc=reno
#     loss server/chromium chromium <- h3-serve                against  chromium <- gtlsserver --cc=reno
# Every download is checked byte for byte. The clean measurements run REPEAT rounds, the loss
# measurements (short, and spread by a few probe timeouts more or less) LOSS_REPEAT rounds. The
# measurements of one round run one after another, ours and the peer's back to back, in the
# opposite order in every other round, so load on the machine and the order fall on both alike.
# Each round starts the relays afresh with one seed for both, and every client of a round meets
# the same drop pattern. The table gives best, median and worst; each ratio is the peer's
# median time over ours (1.0 or more: we are at least as fast; 0.83 is 1.2x the peer's time),
# with the spread of the ratios round by round (min/median/max of the peer's time over ours in
# the same round). Chromium's time is its fetch of the file alone, on a connection already up.
# Usage: bench/http3/bench_h3.sh [BINDIR] (default: build/release/bin, from `make build-release`)
# Environment: BENCH_SIZE_MB (200), BENCH_CHROMIUM_MB (32), BENCH_LOSS_MB (8), BENCH_LOSS (0.1),
# BENCH_REPEAT (5), BENCH_LOSS_REPEAT (9), BENCH_LIMIT (120: seconds per
# download), BENCH_ONLY (a regular expression: only the measurements whose names match),
# BENCH_QLOG_DIR (ngtcp2 peers write qlog there).
# A download that fails, takes too long or brings wrong bytes is reported and left out.
# Chromium columns need /usr/bin/chromium and playwright-core in .deps/browser (scripts/install-deps.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BINDIR="${1:-$ROOT/build/release/bin}"
SIZE_MB="${BENCH_SIZE_MB:-200}"
CHROMIUM_MB="${BENCH_CHROMIUM_MB:-32}"
LOSS_MB="${BENCH_LOSS_MB:-8}"
LOSS="${BENCH_LOSS:-0.1}"
REPEAT="${BENCH_REPEAT:-5}"
LOSS_REPEAT="${BENCH_LOSS_REPEAT:-9}"
LIMIT="${BENCH_LIMIT:-120}"
ONLY="${BENCH_ONLY:-.}"
QLOG_DIR="${BENCH_QLOG_DIR:-}"
FETCH="$BINDIR/h3-fetch"
SERVE="$BINDIR/h3-serve"
GCLIENT=/usr/bin/gtlsclient
GSERVER=/usr/sbin/gtlsserver
RELAY="$ROOT/tools/udp_relay/udp_relay.mjs"
MODULES="$ROOT/.deps/browser/node_modules"
for b in "$FETCH" "$SERVE" "$GCLIENT" "$GSERVER"; do
  [[ -x "$b" ]] || { echo "bench: $b is missing" >&2; exit 1; }
done
CHROMIUM=yes
[[ -x /usr/bin/chromium && -d "$MODULES/playwright-core" ]] || { CHROMIUM=no; echo "bench: no Chromium columns (chromium or playwright-core missing)" >&2; }
WORK="$(mktemp -d)"
# Downloads go to memory (/dev/shm) where it has room for them: written to disk, one run's 200 MB would be
# written back while the next runs, and both peers' times would swing with it.
DL="$WORK/dl"
if shm="$(mktemp -d /dev/shm/bench-h3.XXXXXX 2> /dev/null)"; then
  if (($(df -Pk "$shm" | awk 'NR == 2 {print $4}') > 2 * (SIZE_MB + 1) * 1000)); then DL="$shm"; else rmdir "$shm"; fi
fi
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$WORK"
  [[ "$DL" == "$WORK/dl" ]] || rm -rf "$DL"
}
trap cleanup EXIT

cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2> /dev/null
printf "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2> /dev/null
spki=$(openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
mkdir -p htdocs "$DL"
echo '<!doctype html><title>bench</title>' > htdocs/index.html
declare -A SUM
for mb in "$SIZE_MB" "$CHROMIUM_MB" "$LOSS_MB"; do
  [[ -f "htdocs/f$mb.bin" ]] || head -c "$((mb * 1000 * 1000))" /dev/urandom > "htdocs/f$mb.bin"
  SUM[$mb]=$(sha256sum "htdocs/f$mb.bin" | cut -d' ' -f1)
done

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_for FILE TEXT: until TEXT shows in FILE (5 s at most).
wait_for() { for _ in $(seq 1 100); do grep -q "$2" "$1" 2> /dev/null && return 0; sleep 0.05; done; echo "bench: no '$2' in $1" >&2; return 1; }
qlog_args=()
[[ -n "$QLOG_DIR" ]] && { mkdir -p "$QLOG_DIR"; qlog_args=(--qlog-dir="$QLOG_DIR"); }

gport=$(free_port)
"$GSERVER" -q -d htdocs "${qlog_args[@]}" 127.0.0.1 "$gport" server.key server.pem > gtlsserver.log 2>&1 &
PIDS+=($!)
rport=$(free_port)
"$GSERVER" -q -d htdocs --cc=reno "${qlog_args[@]}" 127.0.0.1 "$rport" server.key server.pem > gtlsserver-reno.log 2>&1 &
PIDS+=($!)
sport=$(free_port)
"$SERVE" --cert server.pem --key server.key --root htdocs --port "$sport" > h3-serve.log 2>&1 &
PIDS+=($!)
wait_for h3-serve.log listening
RELAYS=()
# relay NAME UPSTREAM_PORT SEED: a lossy relay in front of a server; its port in the variable NAME.
relay() {
  rm -f "relay-$1.log"  # the last round's, which the new relay's shell may not have emptied yet
  node "$RELAY" --upstream "$2" --drop-short "$LOSS" --seed "$3" > "relay-$1.log" 2>&1 &
  PIDS+=($!)
  RELAYS+=($!)
  wait_for "relay-$1.log" PORT
  printf -v "$1" '%s' "$(sed -n 's/^PORT //p' "relay-$1.log")"
}
# stop_relays: ends the round's relays, keeping what they report.
stop_relays() {
  ((${#RELAYS[@]})) || return 0
  kill "${RELAYS[@]}" 2> /dev/null || true
  wait "${RELAYS[@]}" 2> /dev/null || true
  RELAYS=()
  for r in lport lrport; do cat "relay-$r.log" >> "relays-$r.log" 2> /dev/null || true; done
}
SEEDS=()
# start_relays: both relays of a round, with one fresh seed.
start_relays() {
  stop_relays
  local seed=$((RANDOM * 32768 + RANDOM + 1))
  SEEDS+=("$seed")
  relay lport "$sport" "$seed"
  relay lrport "$rport" "$seed"
}

# run NAME MB OUTFILE COMMAND...: times one download, checks the file, appends "ROUND SECONDS" to NAME.
# A command that prints "SECONDS <s>" (Chromium) gives its own time.
run() {
  local name="$1" mb="$2" out="$3"; shift 3
  [[ "$name" =~ $ONLY ]] || return 0
  [[ "$CHROMIUM" == yes || "$name" != *chromium* ]] || return 0
  rm -f "$out"
  local t0 t1
  t0=$(date +%s.%N)
  timeout "$LIMIT" "$@" > "$WORK/cmd.log" 2>&1 || { echo "bench: $name failed or took over ${LIMIT}s: $(tail -2 "$WORK/cmd.log")" >&2; return 1; }
  t1=$(date +%s.%N)
  if [[ "$out" == - ]]; then
    sed -n "s/^SECONDS /$ROUND /p" "$WORK/cmd.log" >> "$WORK/$name"
    return 0
  fi
  [[ "$(sha256sum "$out" | cut -d' ' -f1)" == "${SUM[$mb]}" ]] || { echo "bench: $name: wrong bytes ($(stat -c %s "$out") bytes)" >&2; return 1; }
  rm -f "$out"
  echo "$ROUND $t0 $t1" | awk '{printf "%d %.3f\n", $1, $3 - $2}' >> "$WORK/$name"
}
# NAME PORT MB: one timed download by each kind of client.
h3fetch() { run "$1" "$3" "$DL/ours.bin" "$FETCH" --cacert ca.pem "https://localhost:$2/f$3.bin" "$DL/ours.bin"; }
gclient() {
  run "$1" "$3" "$DL/f$3.bin" "$GCLIENT" -q --exit-on-all-streams-close --download="$DL" --max-data=67108864 \
    --max-stream-data-bidi-local=16777216 "${qlog_args[@]}" 127.0.0.1 "$2" "https://localhost:$2/f$3.bin"
}
browser() { run "$1" "$3" - node "$ROOT/bench/http3/chromium_fetch.mjs" "$MODULES" "127.0.0.1:$2" "$spki" "/f$3.bin" "${SUM[$3]}"; }

S=$SIZE_MB C=$CHROMIUM_MB L=$LOSS_MB
NAMES=(h3-fetch_from_gtlsserver gtlsclient_from_gtlsserver gtlsclient_from_h3-serve
       chromium_from_h3-serve chromium_from_gtlsserver
       loss_h3-fetch_from_gtlsserver-reno loss_gtlsclient_from_gtlsserver-reno loss_gtlsclient_from_h3-serve
       loss_chromium_from_h3-serve loss_chromium_from_gtlsserver-reno)
for n in "${NAMES[@]}"; do touch "$WORK/$n"; done
# Each line one measurement (a function and its arguments); ours and the peer's side by side.
CLEAN=("h3fetch h3-fetch_from_gtlsserver $gport $S"
       "gclient gtlsclient_from_gtlsserver $gport $S"
       "gclient gtlsclient_from_h3-serve $sport $S"
       "browser chromium_from_h3-serve $sport $C"
       "browser chromium_from_gtlsserver $gport $C")
LOSSY=("h3fetch loss_h3-fetch_from_gtlsserver-reno lrport $L"
       "gclient loss_gtlsclient_from_gtlsserver-reno lrport $L"
       "gclient loss_gtlsclient_from_h3-serve lport $L"
       "browser loss_chromium_from_h3-serve lport $L"
       "browser loss_chromium_from_gtlsserver-reno lrport $L")
wanted() { local w; for w in "$@"; do read -ra w <<< "$w"; [[ "${w[1]}" =~ $ONLY ]] && return 0; done; return 1; }
# measure ROUND STEP...: the steps in order in odd rounds, backwards in even ones. A port given as
# the name of a variable (a relay's) is that variable's value at the time.
measure() {
  local round=$1 i w; shift
  local steps=("$@")
  for ((i = 0; i < ${#steps[@]}; ++i)); do
    ((round % 2)) && w=${steps[i]} || w=${steps[${#steps[@]} - 1 - i]}
    read -ra w <<< "$w"
    [[ "${w[2]}" =~ ^[0-9]+$ ]] || w[2]=${!w[2]}
    "${w[@]}" || true
  done
}
for ((ROUND = 1; ROUND <= (REPEAT > LOSS_REPEAT ? REPEAT : LOSS_REPEAT); ++ROUND)); do
  ((ROUND <= REPEAT)) && measure "$ROUND" "${CLEAN[@]}"
  if ((ROUND <= LOSS_REPEAT)) && wanted "${LOSSY[@]}"; then
    start_relays
    sleep 0.3
    measure "$ROUND" "${LOSSY[@]}"
  fi
done
stop_relays

# seconds NAME: the times of NAME, one a line, least first.
seconds() { cut -d' ' -f2 "$WORK/$1" | sort -n; }
best() { seconds "$1" | head -1 | grep . || echo failed; }
worst() { seconds "$1" | tail -1 | grep . || echo failed; }
median() { seconds "$1" | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "failed"}'; }
printf "%-38s %8s %8s %8s %5s   (clean %s MB, Chromium %s MB, loss %s MB at %s each way; %s rounds, loss %s; load %s)\n" \
  measurement best median worst runs "$SIZE_MB" "$CHROMIUM_MB" "$LOSS_MB" "$LOSS" "$REPEAT" "$LOSS_REPEAT" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${NAMES[@]}"; do
  [[ "$n" =~ $ONLY ]] || continue
  printf "%-38s %8ss %8ss %8ss %5s\n" "$n" "$(best "$n")" "$(median "$n")" "$(worst "$n")" "$(wc -l < "$WORK/$n")"
done
# Every run's time, in the order of the rounds: under loss one run differs from the next by a few
# probe timeouts, and a median of a few runs can move by a tenth either way.
echo "each run, seconds:"
for n in "${NAMES[@]}"; do
  [[ "$n" =~ $ONLY && -s "$WORK/$n" ]] && printf "  %-36s %s\n" "$n" "$(cut -d' ' -f2 "$WORK/$n" | tr '\n' ' ')"
done
((${#SEEDS[@]})) && echo "  relay seeds of the loss rounds: ${SEEDS[*]}"
# ratio PEER OURS: the medians' ratio, then min/median/max of the ratios of the rounds both ran.
ratio() {
  awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {if (a + 0 > 0 && b + 0 > 0) printf "%.2f (%.2fx the time)", a / b, b / a; else printf "n/a"}'
  awk 'NR == FNR {peer[$1] = $2; next} ($1 in peer) && $2 > 0 {print peer[$1] / $2}' "$WORK/$1" "$WORK/$2" | sort -n |
    awk '{r[NR] = $1} END {if (NR > 1) printf "   rounds %.2f/%.2f/%.2f (%d)", r[1], r[int((NR + 1) / 2)], r[NR], NR}'
}
echo "ratios, the peer's median time / ours; rounds: min/median/max of the peer's time / ours in one round (how many):"
echo "  client, clean (gtlsclient / h3-fetch, from gtlsserver):           $(ratio gtlsclient_from_gtlsserver h3-fetch_from_gtlsserver)"
echo "  server, clean (gtlsserver / h3-serve, serving gtlsclient):        $(ratio gtlsclient_from_gtlsserver gtlsclient_from_h3-serve)"
echo "  server, clean (gtlsserver / h3-serve, serving Chromium):          $(ratio chromium_from_gtlsserver chromium_from_h3-serve)"
echo "  client, loss (gtlsclient / h3-fetch, from gtlsserver Reno):       $(ratio loss_gtlsclient_from_gtlsserver-reno loss_h3-fetch_from_gtlsserver-reno)"
echo "  server, loss (gtlsserver Reno / h3-serve, serving gtlsclient):    $(ratio loss_gtlsclient_from_gtlsserver-reno loss_gtlsclient_from_h3-serve)"
echo "  server, loss (gtlsserver Reno / h3-serve, serving Chromium):      $(ratio loss_chromium_from_gtlsserver-reno loss_chromium_from_h3-serve)"
# What the relays passed and dropped over all rounds, and the commonest datagram sizes each way.
for r in lport lrport; do
  [[ -s "relays-$r.log" ]] || continue
  awk -v r="$r" '
    /^COUNTS/ {for (i = 2; i <= NF; ++i) if ($i ~ /^to-/) d = $i; else {split($i, kv, "="); c[d " " kv[1]] += kv[2]}}
    /^SIZES/ {for (i = 2; i <= NF; ++i) if ($i ~ /^to-/) d = $i; else {split($i, kv, "x"); z[d, kv[1]] += kv[2]; dirs[d]}}
    END {
      printf "  relay %s: to-server passed=%d dropped=%d to-client passed=%d dropped=%d\n", r,
        c["to-server passed"], c["to-server dropped"], c["to-client passed"], c["to-client dropped"]
      line = "  relay " r " sizes:"
      for (d in dirs) {
        line = line " " d
        for (k = 0; k < 3; ++k) {
          best = 0; bs = ""
          for (key in z) {split(key, p, SUBSEP); if (p[1] == d && z[key] > best) {best = z[key]; bs = p[2]}}
          if (!best) break
          line = line " " bs "x" best; delete z[d, bs]
        }
      }
      print line
    }' "relays-$r.log"
done
