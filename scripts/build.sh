#!/usr/bin/env bash
# Configures and builds one preset (default, asan or tsan).
# Usage: scripts/build.sh [preset] [cmake --build arguments, e.g. --target g7sim]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:-default}"
shift || true
"$top/scripts/setup.sh" build
# The compiler cache holds the four presets' objects, more than its default size
# of 5 GB: there, each preset's build would evict what another's cached.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@" -- -k 0
