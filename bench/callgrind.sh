#!/usr/bin/env bash
# Instructions per operation of the hot-path benchmarks, split into the driver's code
# and the platform's, counted by valgrind's callgrind. Instruction counts do not move
# with the machine's load, so these are the figures to compare across runs; the
# benchmarks' own wall-clock counters are ratios to a reference loop of the same run.
#
#   bench/callgrind.sh [--build-dir DIR] [--filter REGEX] [--keep DIR]
#
# Each benchmark runs once under callgrind (a few seconds to a minute each). valgrind
# (Debian package) is installed when missing and the script runs as root.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$root/build/default"
filter="."
keep=""
while (($#)); do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "callgrind.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v python3 >/dev/null || need+=(python3)
if ((${#need[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "callgrind.sh: installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}"
  else
    echo "callgrind.sh: missing Debian packages: ${need[*]} (sudo apt-get install ${need[*]})" >&2
    exit 1
  fi
fi

# The programs and the benchmarks of each that measure a hot path. A benchmark's
# measured region is what bench/callgrind_region.h marks; the iteration count is kept
# small, as callgrind runs some fifty times slower than the host.
runs=(
  "nic_transmit_bench BM_Transmit 0.05"
  "nic_receive_bench BM_Receive 0.02"
  "nic_receive_bench BM_ReceiveThroughAdapter 0.02"
  "nic_queue_bench BM_TxDoorbellSim 0.02"
  "iwarp_post_poll_bench BM_PostPoll 0.02"
  # A fixed number of operations.
  "ndk_post_poll_bench BM_NdkSend64 0.02"
  "pd_path_bench BM_PdPath 0.02"
  "rdmaep_send_bench BM_Endpoint 0.02"
  # A fixed number of operations each; its 64 KiB send (some ten minutes here) is left out.
  "rdmaep_ndk_bench BM_EndpointOverNdk/send_4k 0.02"
  "rdmaep_ndk_bench BM_EndpointOverNdk/register_release 0.02"
  "nvmf_submit_bench BM_Submit 0.02"
  "nvmf_submit_bench BM_StartIo 0.02"
  "pfvf_receive_bench BM_OwnMessage 0.02"
  "pfvf_receive_bench BM_ForwardedMessage 0.02"
  "vf_transmit_bench BM_VfTransmit 0.02"
)

programs=()
for run in "${runs[@]}"; do
  read -r program _ _ <<<"$run"
  [[ " ${programs[*]} " == *" $program "* ]] || programs+=("$program")
done
if [[ -f "$root/CMakePresets.json" && "$build" == "$root/build/default" ]]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target "${programs[@]}" qvg7ndis -- -j2 >/dev/null)
fi

out="${keep:-$(mktemp -d)}"
mkdir -p "$out"
[[ -n "$keep" ]] || trap 'rm -rf "$out"' EXIT

printf '%-48s %8s %10s %10s %10s %9s %9s %9s %9s\n' "instructions per operation" "ops" "driver" "platform" "total" "harness" "os" "adapter" "scaffold"
for run in "${runs[@]}"; do
  read -r program benchmark min_time <<<"$run"
  [[ "$program/$benchmark" =~ $filter ]] || continue
  exe="$build/bench/$program"
  if [[ ! -x "$exe" ]]; then
    echo "callgrind.sh: $exe is not built" >&2
    exit 1
  fi
  dir="$out/$program.$benchmark"
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.%p" --dump-instr=no --compress-pos=no \
      --collect-atstart=yes "$exe" --benchmark_filter="^$benchmark/" --benchmark_min_time="$min_time" \
      >"$dir/run.log" 2>&1; then
    echo "callgrind.sh: $program $benchmark failed; its output is in $dir/run.log" >&2
    [[ -n "$keep" ]] || cat "$dir/run.log" >&2
    exit 1
  fi
  dumps=("$dir"/callgrind.*.*)
  python3 "$here/callgrind_split.py" "$exe" "${dumps[@]}"
done
