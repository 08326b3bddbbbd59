#!/usr/bin/env bash
# Runs g7sim, building it first when it, a driver image it loads or anything it is made
# from changed since the last build: scripts/run.sh [scenario] [options]
# (scripts/run.sh --help lists them). G7SIM_PRESET=asan or tsan runs the sanitizer
# build's g7sim instead (a soak of the stress run, say).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
preset="${G7SIM_PRESET:-default}"
case "$preset" in
  default | asan | tsan) ;;
  *) echo "run: G7SIM_PRESET takes default, asan or tsan, not '$preset'" >&2; exit 2 ;;
esac
build="$top/build/$preset"
g7sim="$build/bin/g7sim"

# The build system decides what is out of date, from every file g7sim, its driver images
# and the test peers it links are made from; with nothing to do its check takes a
# fraction of a second. The packages are checked only when the build is not set up yet.
if [[ ! -f "$build/build.ninja" ]] || ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  "$top/scripts/setup.sh" $([[ "$preset" == default ]] && echo run || echo build)
fi
# Build output goes to stderr: what g7sim prints stays alone on stdout. The presets are
# the checkout's, so the build runs there; g7sim runs where the user is, so that the paths
# it is given are theirs.
set +e
(
  cd "$top" || exit 1
  if [[ ! -f "$build/build.ninja" ]]; then cmake --preset "$preset" >&2 || exit 1; fi
  cmake --build --preset "$preset" --target g7sim 2>&1 | grep -v -e "^ninja: no work to do" -e "Re-checking globbed directories\.\.\.$" >&2
  exit "${PIPESTATUS[0]}"
)
built=$?
set -e
if ((built != 0)); then
  echo "run: the build failed" >&2
  exit 1
fi
# g7sim's messages name the command the user typed.
exec -a "$0" "$g7sim" "$@"
