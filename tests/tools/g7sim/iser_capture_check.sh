#!/usr/bin/env bash
# The iser scenario's capture read as the README tells: tshark with the heuristic
# dissectors first and its RPC-over-RDMA guess off (it would take the iSER Sends for RPC
# and mark them malformed): no malformed frame and no expert error, every FPDU with its
# DDP/RDMAP. The guess is named rpcrdma_iwarp in tshark 4.0 (Debian 12), rpcordma_iwarp
# later.
# Usage: iser_capture_check.sh <g7sim>. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" iser --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "iser passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"
guess=""
for name in rpcrdma_iwarp rpcordma_iwarp; do
  if ts --disable-heuristic "$name" -c 1 >/dev/null; then
    guess="$name"
    break
  fi
done
[[ -n "$guess" ]] || fail "this tshark has no RPC-over-RDMA heuristic to turn off"
bad=$(ts --disable-heuristic "$guess" -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "with --disable-heuristic $guess, malformed or expert errors in frames: $bad"
fpdus=$(ts --disable-heuristic "$guess" -Y 'iwarp_mpa.fpdu and not iwarp_rdma' -T fields -e frame.number)
[[ -z "$fpdus" ]] || fail "FPDUs without DDP/RDMAP in frames: $fpdus"
sends=$(ts --disable-heuristic "$guess" -Y 'iwarp_rdma.opcode == 3' -T fields -e frame.number | wc -l)
((sends > 0)) || fail "no RDMAP Send in the capture"
echo "iser capture: $sends Sends, none malformed with --disable-heuristic $guess"
