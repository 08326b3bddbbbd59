#!/usr/bin/env bash
# The raw ARP frame of the ctl scenario as tshark reads it from the capture: 60 bytes,
# an ARP request from host A's address for 192.168.7.2, every byte as the tool sent it.
# Usage: ctl_capture_check.sh <g7sim>. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" ctl --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "ctl passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"

fields=$(tshark -n -r "$dir/wire.pcap" -Y arp -T fields -e frame.len -e eth.dst -e eth.type -e arp.opcode \
  -e arp.src.hw_mac -e arp.src.proto_ipv4 -e arp.dst.proto_ipv4 2>"$dir/tshark.err")
expected=$'60\tff:ff:ff:ff:ff:ff\t0x0806\t1\t02:47:37:00:00:0a\t192.168.7.1\t192.168.7.2'
[[ "$fields" == "$expected" ]] || fail "the ARP frame reads as '$fields', not '$expected'"

# Every byte: the ARP request the tool built, padded with zeros to 60.
bytes=$(tshark -n -r "$dir/wire.pcap" -Y arp -x 2>>"$dir/tshark.err" | cut -c7-53 | tr -d ' \n')
want="ffffffffffff02473700000a08060001080006040001""02473700000a""c0a80701""000000000000""c0a80702"
want="$want$(printf '0%.0s' {1..36})"
[[ "$bytes" == "$want" ]] || fail "the ARP frame's bytes are $bytes, not $want"
echo "the raw ARP frame crossed the wire unchanged"
