#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-default}"
"$top/scripts/setup.sh"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -k 0
