#!/usr/bin/env bash
# Runs the main job on a local demo release (see README).
set -euo pipefail
echo "demo: nothing to run yet"
