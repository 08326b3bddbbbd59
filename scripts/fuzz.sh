#!/usr/bin/env bash
# Builds the fuzz targets in the asan preset's tree (clang with AddressSanitizer and
# UBSan, and libFuzzer's coverage in every file, so CI's asan phase has already built
# them; G7_FUZZ_PRESET=fuzz builds them in a tree of their own, only what they need) and
# runs each fuzz target from its seed corpus for a bounded time, two at a time. Without a time, the targets share a budget of wall time
# (G7_FUZZ_BUDGET seconds, 200 by default): each gets its part, at least 10 and at most
# 40 seconds, so CI's fuzz phase stays bounded as targets are added. A finding (a crash,
# a sanitizer report, a failed check, a leak) fails the run; the input is left in
# build/fuzz/findings/ and belongs, once mended, in a unit test and in the target's
# corpus (tests/fuzz/corpus/<target>/).
#
#   scripts/fuzz.sh                          # every target, sharing the budget (CI)
#   scripts/fuzz.sh 3600 nic_oid_fuzz        # one target for an hour
#   G7_FUZZ_JOBS=4 scripts/fuzz.sh 600       # every target, four at a time
#
# What a run adds to a corpus stays in build/fuzz/corpus/<target>/ and is read again by
# the next run there.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-}"
[[ $# -gt 0 ]] && shift
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for dir in "$top"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
jobs="${G7_FUZZ_JOBS:-2}"
if [[ -z "$seconds" ]]; then
  budget="${G7_FUZZ_BUDGET:-200}"
  seconds=$((budget * jobs / ${#targets[@]}))
  ((seconds < 10)) && seconds=10
  ((seconds > 40)) && seconds=40
fi

"$top/scripts/setup.sh"
# The compiler cache holds the four presets' objects, more than its default size
# of 5 GB: there, each preset's build would evict what another's cached.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
cd "$top"
preset="${G7_FUZZ_PRESET:-asan}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "${targets[@]}" -- -j "$jobs"

programs="$top/build/$preset/tests/fuzz"
out="$top/build/fuzz"
mkdir -p "$out/findings" "$out/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

run() {
  local target="$1"
  mkdir -p "$out/corpus/$target"
  "$programs/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$target-" "$out/corpus/$target" "$top/tests/fuzz/corpus/$target" \
    >"$out/logs/$target.log" 2>&1
}

declare -A running=()  # pid -> target
failed=()
reap() {
  local pid="" status=0
  wait -n -p pid || status=$?
  local target="${running[$pid]}"
  unset "running[$pid]"
  if ((status == 0)); then
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$target.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $target: ${runs:-?} runs, no finding"
  else
    echo "fuzz: $target: FINDING (exit $status; log $out/logs/$target.log, input in $out/findings/)"
    grep -v '^\[' "$out/logs/$target.log" | tail -40
    failed+=("$target")
  fi
}

for target in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do reap; done
  echo "fuzz: $target for ${seconds}s"
  run "$target" &
  running[$!]="$target"
done
while ((${#running[@]} > 0)); do reap; done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
