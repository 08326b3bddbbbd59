#!/usr/bin/env bash
# Builds and runs every test, each once under the sanitizers, and prints each
# phase's wall time at the end:
#   release  the default build's front end (g7sim) and its scenarios
#            (label scenario) at full speed
#   tsan     every test but the external ones, under ThreadSanitizer
#   asan     every test, under AddressSanitizer and UndefinedBehaviorSanitizer
# Usage: scripts/test.sh [ctest arguments...]       every phase, arguments to each ctest
#        scripts/test.sh --preset default|asan|tsan [ctest arguments...]
#                                                  one preset, every test it builds
# One case of a test program: build/<preset>/tests/<program> --gtest_filter=Suite.Case
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
jobs=$(nproc)
# As many compiles at a time as processors (ninja's own default is two more): on a
# machine shared with others, or pinned to a few cores, a phase uses what it was given.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
phases=()
times=()
failed_preset=""
# The lines that tell why each failed test failed, from ctest's log, so that the
# end of a long run shows the cause and not only the name.
digest() {
  local log="$top/build/$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  echo "why the failed tests failed (build/$1):"
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; next }
    /^Test Passed\./ { name = ""; next }
    /^Test Failed/ && name != "" {
      print "  " name ":"; for (i = 0; i < n && i < 25; i++) print "    " keep[i]; name = ""; next }
    name != "" && /\[  FAILED  \]|Failure$|^Expected|^  Actual|Which is|^Value of|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error|deadlock:|SUMMARY: |Timeout|bug check|BugCheck/ {
      if (n < 100) keep[n++] = $0 }
  ' "$log" | head -80 || true
}
report() {
  local i
  if [[ -n "$failed_preset" ]]; then digest "$failed_preset"; fi
  if ((${#phases[@]})); then
    echo "phase times (wall, $(nproc) processors):"
    for i in "${!phases[@]}"; do
      printf '  %-16s %6ss\n' "${phases[$i]}" "${times[$i]}"
    done
  fi
}
trap report EXIT
"$top/scripts/setup.sh" test
phase() {
  local name="$1" start=$SECONDS
  shift
  phases+=("$name")
  times+=("...")
  if [[ "$1" == ctest ]]; then failed_preset="$3"; fi
  "$@"
  failed_preset=""
  times[${#times[@]}-1]=$((SECONDS - start))
}
if [[ "${1:-}" == "--preset" ]]; then
  preset="$2"
  shift 2
  phase "$preset build" "$top/scripts/build.sh" "$preset"
  phase "$preset tests" ctest --preset "$preset" -j "$jobs" "$@"
  exit 0
fi
phase "release build" "$top/scripts/build.sh" default --target release_checks
phase "release tests" ctest --preset default -j "$jobs" -L scenario "$@"
phase "tsan build" "$top/scripts/build.sh" tsan
phase "tsan tests" ctest --preset tsan -j "$jobs" -LE external "$@"
phase "asan build" "$top/scripts/build.sh" asan
phase "asan tests" ctest --preset asan -j "$jobs" "$@"
