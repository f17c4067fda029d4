#!/usr/bin/env bash
# Runs the main job on a local demo release (see README).
# For now: the contracts read the checked-in demo release (descriptor, manifest, files).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/build/release/bin/contracts_demo" "$ROOT/tools/demo-release"
