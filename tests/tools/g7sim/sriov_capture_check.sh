#!/usr/bin/env bash
# The sriov scenario's capture as tshark reads it: no malformed frame and no expert
# error; every frame a guest sent (source 02:47:37:00:10:nn, function nn) and every frame
# the peer sent to a guest carries the VLAN the host's switch gave that function
# (--vlan V: V + nn), and no frame of a guest's address goes untagged.
# Usage: sriov_capture_check.sh <g7sim> [sriov options]. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" sriov --vfs 2 --vlan 300 "${@:2}" --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "sriov passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"

bad=$(ts -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "malformed or expert errors in frames: $bad"
for nn in 0 1; do
  mac="02:47:37:00:10:0$nn"
  vlan=$((300 + nn))
  from=$(ts -Y "eth.src == $mac" -T fields -e frame.number | wc -l)
  to=$(ts -Y "eth.dst == $mac" -T fields -e frame.number | wc -l)
  [[ "$from" -gt 0 && "$to" -gt 0 ]] || fail "function $nn: $from frame(s) from it, $to to it on the wire"
  wrong=$(ts -Y "(eth.src == $mac or eth.dst == $mac) and not vlan.id == $vlan" -T fields -e frame.number)
  [[ -z "$wrong" ]] || fail "function $nn: frames without VLAN $vlan: $wrong"
done
echo "sriov capture: every frame of both functions carries its VLAN"
