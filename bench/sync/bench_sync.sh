#!/usr/bin/env bash
# Side-by-side timings of marrowdale-client-sync against the usual tools, in one run:
#   (a) verifying an installed release of 300 files / 1 GiB: a sync with nothing to
#       download (every file hashed) against `sha256sum` over the same files;
#   (b) a full sync of that release from nginx over HTTPS against `curl` fetching the
#       same files one after another.
# Usage: bench/sync/bench_sync.sh [BIN] (default: build/release/bin/marrowdale-client-sync)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${1:-$ROOT/build/release/bin/marrowdale-client-sync}"
SERVER="$ROOT/tools/release_server/release_server.sh"
FILES="${BENCH_FILES:-300}"
MIB="${BENCH_MIB:-1024}"
RELEASE=release_20260501_V1

[[ -x "$BIN" ]] || { echo "bench: $BIN is missing (make build-release)" >&2; exit 1; }
WORK="$(mktemp -d)"
stop() { bash "$SERVER" stop "$WORK/server" || true; rm -rf "$WORK"; }
trap stop EXIT

echo "bench: generating $FILES files / $MIB MiB"
bash "$SERVER" release "$WORK/site" "$RELEASE" --no-defaults --bulk "$FILES" "$MIB"
port=$(bash "$SERVER" start "$WORK/server" "$WORK/site")
url="https://127.0.0.1:$port/"
export SSL_CERT_FILE="$WORK/server/ca.pem"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

sync_once() {
  "$BIN" sync --server-url "$url" --minecraft-dir "$WORK/game" --marrowdale-home "$WORK/home" \
    --db "$WORK/home/client.duckdb" --skip-java-repair --no-report --allow-while-running > /dev/null
}

# (b) full sync against curl, sequential
t0=$(now); sync_once; t1=$(now)
sync_full=$(elapsed "$t0" "$t1")
mkdir -p "$WORK/curl"
mapfile -t paths < <(cut -f5 "$WORK/site/downloads/releases/$RELEASE/client-sync-manifest.tsv")
t0=$(now)
for p in "${paths[@]}"; do
  curl -sS --fail --cacert "$SSL_CERT_FILE" -o "$WORK/curl/${p##*/}" "$url$p"
done
t1=$(now)
curl_full=$(elapsed "$t0" "$t1")

# (a) verify an installed release against sha256sum
sync  # flush written files before timing the verification
t0=$(now); sync_once; t1=$(now)
sync_verify=$(elapsed "$t0" "$t1")
t0=$(now); sha256sum "$WORK/game/mods/"*.jar > /dev/null; t1=$(now)
sha_verify=$(elapsed "$t0" "$t1")

printf '(a) verify %s files / %s MiB: marrowdale-client-sync %.2f s, sha256sum %.2f s, ratio %s\n' \
  "$FILES" "$MIB" "$sync_verify" "$sha_verify" "$(ratio "$sync_verify" "$sha_verify")"
printf '(b) full sync from nginx:    marrowdale-client-sync %.2f s, curl sequential %.2f s, ratio %s\n' \
  "$sync_full" "$curl_full" "$(ratio "$sync_full" "$curl_full")"
