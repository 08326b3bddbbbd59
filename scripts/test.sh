#!/usr/bin/env bash
# Builds and runs every test. Usage: scripts/test.sh [--preset default|asan|tsan] [ctest arguments...]
# The fast set alone (no tools written by others): scripts/test.sh -LE external
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
preset=default
if [[ "${1:-}" == "--preset" ]]; then
  preset="$2"
  shift 2
fi
"$top/scripts/build.sh" "$preset"
cd "$top"
jobs=$(nproc)
exec ctest --preset "$preset" -j "$jobs" "$@"
