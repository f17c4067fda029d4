#!/usr/bin/env bash
# Installs everything the build, the tests and the test peers need.
# Idempotent: packages already present are skipped, DuckDB is fetched once.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build ccache clang libclang-rt-14-dev lld
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libasio-dev qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgnutls28-dev libnghttp3-dev
  nginx ngtcp2-client ngtcp2-server xvfb openssl ca-certificates procps tar
  npm chromium exfatprogs exfat-fuse
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come from a non-Debian Node.js install; accept that.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # nginx starts itself as a service on Debian; the tests run their own.
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
fi

# DuckDB: header from the duckdb npm package, library from the node bindings
# package of the same release, pinned by digest.
DUCKDB_VERSION="1.4.4"
DUCKDB_BINDINGS="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
DUCKDB_LIB_SHA256="1ef33048e12235115ac0d277a0aaccbb560e33248144f488b5ac005cd9ba81b5"
DEST="$ROOT/.deps/duckdb"

have_duckdb() {
  [[ -f "$DEST/include/duckdb.h" && -f "$DEST/lib/libduckdb.so" ]] &&
    echo "$DUCKDB_LIB_SHA256  $DEST/lib/libduckdb.so" | sha256sum -c --status
}

if ! have_duckdb; then
  echo "install-deps: fetching DuckDB $DUCKDB_VERSION"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "duckdb@$DUCKDB_VERSION" "$DUCKDB_BINDINGS" >/dev/null)
  mkdir -p "$work/h" "$work/l" "$DEST/include" "$DEST/lib"
  tar -xzf "$work"/duckdb-"$DUCKDB_VERSION".tgz -C "$work/h" package/src/duckdb/src/include/duckdb.h
  tar -xzf "$work"/duckdb-node-bindings-linux-x64-*.tgz -C "$work/l" package/libduckdb.so
  echo "$DUCKDB_LIB_SHA256  $work/l/package/libduckdb.so" | sha256sum -c --status || {
    echo "install-deps: libduckdb.so digest mismatch" >&2
    exit 1
  }
  install -m 0644 "$work/h/package/src/duckdb/src/include/duckdb.h" "$DEST/include/duckdb.h"
  install -m 0755 "$work/l/package/libduckdb.so" "$DEST/lib/libduckdb.so"
fi
# playwright-core drives Debian's chromium in the WebTransport browser test (it downloads no browser).
PLAYWRIGHT_VERSION="1.66.0"
if [[ ! -f "$ROOT/.deps/browser/node_modules/playwright-core/package.json" ]] ||
   ! grep -q "\"version\": \"$PLAYWRIGHT_VERSION\"" "$ROOT/.deps/browser/node_modules/playwright-core/package.json"; then
  echo "install-deps: installing playwright-core $PLAYWRIGHT_VERSION"
  mkdir -p "$ROOT/.deps/browser"
  npm install --silent --no-audit --no-fund --prefix "$ROOT/.deps/browser" "playwright-core@$PLAYWRIGHT_VERSION"
fi
echo "install-deps: ok"
