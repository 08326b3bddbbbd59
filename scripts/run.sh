#!/usr/bin/env bash
# Runs g7sim, building it first when the sources it is made from changed since the last
# build: scripts/run.sh [scenario] [options] (scripts/run.sh --help lists them).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/default"
g7sim="$build/bin/g7sim"
# Touched after each build this script made: sources newer than it need a build.
stamp="$build/.g7sim-built"

# Whether a build is due. Asking the build tool costs seconds (CMake re-checks the
# globbed source directories), so a file newer than the last build decides: an edit, or
# a directory that gained or lost a file. g7sim is made from these (with the driver
# images it loads: qvg7ndis, and qviserx64 with the RDMA endpoint library).
needs_build() {
  [[ -x "$g7sim" && -f "$stamp" && -f "$build/build.ninja" ]] || return 0
  local newer
  newer=$(find "$top/CMakeLists.txt" "$top/CMakePresets.json" "$top/cmake" "$top/include" "$top/kernel" \
    "$top/platform" "$top/tools" "$top/iser" "$top/rdmaep" -newer "$stamp" -print -quit 2>/dev/null)
  [[ -n "$newer" ]]
}

if needs_build; then
  "$top/scripts/setup.sh" run
  cd "$top"
  # Build output goes to stderr: what g7sim prints stays alone on stdout.
  if [[ ! -f "$build/build.ninja" ]]; then cmake --preset default >&2; fi
  set +e
  cmake --build --preset default --target g7sim 2>&1 | grep -v "^ninja: no work to do" >&2
  built=${PIPESTATUS[0]}
  set -e
  if ((built != 0)); then
    echo "run: the build failed" >&2
    exit 1
  fi
  touch "$stamp"
fi
exec "$g7sim" "$@"
