#!/usr/bin/env bash
# Side-by-side HTTP/3 bulk transfer over loopback in one run, against ngtcp2's example peers:
#   (a) our client (h3-fetch) downloading SIZE_MB from gtlsserver, against gtlsclient downloading
#       the same file from the same gtlsserver;
#   (b) gtlsclient downloading the file from our server (h3-serve), against gtlsclient downloading
#       it from gtlsserver.
# Every download is checked byte for byte. Each measurement is repeated REPEAT times; the table
# shows the best and the median, and the ratios use the best of each side (peer time / our time:
# 1.0 or more means we are at least as fast).
# Usage: bench/http3/bench_h3.sh [BINDIR] (default: build/release/bin, from `make build-release`)
# Environment: BENCH_SIZE_MB (200), BENCH_REPEAT (3), BENCH_LIMIT (120: seconds per download).
# A download that fails, takes too long or brings wrong bytes is reported and left out.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BINDIR="${1:-$ROOT/build/release/bin}"
SIZE_MB="${BENCH_SIZE_MB:-200}"
REPEAT="${BENCH_REPEAT:-3}"
LIMIT="${BENCH_LIMIT:-120}"
FETCH="$BINDIR/h3-fetch"
SERVE="$BINDIR/h3-serve"
GCLIENT=/usr/bin/gtlsclient
GSERVER=/usr/sbin/gtlsserver
for b in "$FETCH" "$SERVE" "$GCLIENT" "$GSERVER"; do
  [[ -x "$b" ]] || { echo "bench: $b is missing" >&2; exit 1; }
done
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2> /dev/null
printf "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2> /dev/null
mkdir -p htdocs dl
head -c "$((SIZE_MB * 1000 * 1000))" /dev/urandom > htdocs/file.bin
expected=$(sha256sum htdocs/file.bin | cut -d' ' -f1)

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

gport=$(free_port)
"$GSERVER" -q -d htdocs 127.0.0.1 "$gport" server.key server.pem > gtlsserver.log 2>&1 &
PIDS+=($!)
sport=$(free_port)
"$SERVE" --cert server.pem --key server.key --root htdocs --port "$sport" > h3-serve.log 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q listening h3-serve.log && break; sleep 0.05; done
sleep 0.3

# run NAME OUTFILE COMMAND...: times one download, checks the file, appends the seconds to NAME.
run() {
  local name="$1" out="$2"; shift 2
  rm -f "$out"
  local t0 t1
  t0=$(date +%s.%N)
  timeout "$LIMIT" "$@" > "$WORK/cmd.log" 2>&1 || { echo "bench: $name failed or took over ${LIMIT}s" >&2; return 1; }
  t1=$(date +%s.%N)
  [[ "$(sha256sum "$out" | cut -d' ' -f1)" == "$expected" ]] || { echo "bench: $name: wrong bytes ($(stat -c %s "$out") bytes)" >&2; return 1; }
  echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}' >> "$WORK/$name"
}

touch "$WORK/ours-from-gtlsserver" "$WORK/gtlsclient-from-gtlsserver" "$WORK/gtlsclient-from-ours"
for _ in $(seq 1 "$REPEAT"); do
  run ours-from-gtlsserver dl/ours.bin "$FETCH" --cacert ca.pem "https://localhost:$gport/file.bin" dl/ours.bin || true
  run gtlsclient-from-gtlsserver dl/file.bin "$GCLIENT" -q --exit-on-all-streams-close --download=dl \
    --max-data=67108864 --max-stream-data-bidi-local=16777216 127.0.0.1 "$gport" "https://localhost:$gport/file.bin" || true
  run gtlsclient-from-ours dl/file.bin "$GCLIENT" -q --exit-on-all-streams-close --download=dl \
    --max-data=67108864 --max-stream-data-bidi-local=16777216 127.0.0.1 "$sport" "https://localhost:$sport/file.bin" || true
done

best() { sort -n "$WORK/$1" | head -1 | grep . || echo failed; }
median() { sort -n "$WORK/$1" | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "failed"}'; }
printf "%-30s %8s %8s   (%s MB, %s runs)\n" measurement best median "$SIZE_MB" "$REPEAT"
for n in ours-from-gtlsserver gtlsclient-from-gtlsserver gtlsclient-from-ours; do
  printf "%-30s %8ss %8ss\n" "$n" "$(best $n)" "$(median $n)"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "n/a"}'; }
echo "client ratio (gtlsclient / h3-fetch, from gtlsserver): $(ratio "$(best gtlsclient-from-gtlsserver)" "$(best ours-from-gtlsserver)")"
echo "server ratio (gtlsserver / h3-serve, serving gtlsclient): $(ratio "$(best gtlsclient-from-gtlsserver)" "$(best gtlsclient-from-ours)")"
