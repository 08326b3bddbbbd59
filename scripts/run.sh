#!/usr/bin/env bash
# Builds g7sim if needed and runs it: scripts/run.sh [scenario] [options]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/setup.sh"
cd "$top"
cmake --preset default >/dev/null
cmake --build --preset default --target g7sim | grep -v "^ninja: no work to do" || true
exec "$top/build/default/bin/g7sim" "$@"
