#!/usr/bin/env bash
# Demo: generates a sample release, serves it with nginx over HTTPS on 127.0.0.1,
# runs `marrowdale-client-sync sync` into demo/, then runs it again to show that
# everything is in step. Expects the Release build (make demo builds it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/release/bin/marrowdale-client-sync"
SERVER="$ROOT/tools/release_server/release_server.sh"
DEMO="$ROOT/demo"

[[ -x "$BIN" ]] || { echo "demo: $BIN is missing; run make demo" >&2; exit 1; }

# The contracts read the checked-in demo release (descriptor, manifest, files).
if [[ -x "$ROOT/build/release/bin/contracts_demo" ]]; then
  echo "== contracts on tools/demo-release"
  "$ROOT/build/release/bin/contracts_demo" "$ROOT/tools/demo-release"
fi

rm -rf "$DEMO"
mkdir -p "$DEMO"
echo "== generating a sample release in demo/site"
bash "$SERVER" release "$DEMO/site" release_20260501_V1
stop() { bash "$SERVER" stop "$DEMO/server"; }
trap stop EXIT
port=$(bash "$SERVER" start "$DEMO/server" "$DEMO/site")
url="https://127.0.0.1:$port/"
echo "== nginx serves it at $url (test CA: demo/server/ca.pem)"
# libcurl is given this CA file explicitly; the system's roots are not used.
export SSL_CERT_FILE="$DEMO/server/ca.pem"

# A player's own mod, to show the quarantine.
mkdir -p "$DEMO/minecraft/mods"
echo "a mod the player added" > "$DEMO/minecraft/mods/my-own-mod.jar"

run() {
  "$BIN" sync --server-url "$url" \
    --minecraft-dir "$DEMO/minecraft" --marrowdale-home "$DEMO/marrowdale" --db "$DEMO/marrowdale/client.duckdb" \
    --skip-java-repair --no-report --allow-while-running
}

echo "== first sync"
run
echo "== second sync"
run
echo "== game directory"
(cd "$DEMO/minecraft" && find . -path ./versions -prune -o -type f -print | sort)
