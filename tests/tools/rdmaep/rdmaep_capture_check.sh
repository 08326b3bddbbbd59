#!/usr/bin/env bash
# The endpoint library's two-machine run as tshark reads its wire (another dissector
# claims port 5445, so the heuristic dissectors go first): no malformed frame and no
# expert error; every TCP payload is an MPA request, reply or FPDU with DDP/RDMAP; the
# MPA request carries the private data A's endpoint was given, behind the enhanced
# IRD/ORD words; B's WRITE into A's registered buffer names, as its sink, the token and
# offset the registration advertised.
# Usage: rdmaep_capture_check.sh <rdmaep_ndk_tests>. Exits 77 (skipped) without tshark.
set -euo pipefail
tests="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"
# RPC-over-RDMA's heuristic claims any SEND payload and reports the test's text as
# malformed: it is not what runs here.
ts() {
  tshark -n -r "$dir/wire.pcap" -o tcp.try_heuristic_first:TRUE --disable-protocol rpcordma "$@" \
    2>>"$dir/tshark.err"
}

RDMAEP_CAPTURE="$dir/wire.pcap" "$tests" \
  --gtest_filter=EndpointOverNdkTest.SendsBothWaysAndThePeersRdmaIntoARegisteredBuffer >"$dir/out.txt" 2>&1 ||
  fail "the run did not pass: $(tail -n 3 "$dir/out.txt")"
line=$(grep -m1 '^registration token' "$dir/out.txt") || fail "the run printed no registration"
token=$(sed -n 's/^registration token \(0x[0-9a-f]*\) .*/\1/p' <<<"$line")
offset=$(sed -n 's/.* write offset \(0x[0-9a-f]*\)$/\1/p' <<<"$line")
[[ -n "$token" && -n "$offset" ]] || fail "cannot read '$line'"

bad=$(ts -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "malformed or expert errors in frames: $bad"
# Retransmitted segments are not dissected again (their first copy is).
plain=$(ts -Y 'tcp.len > 0 and not iwarp_mpa and not tcp.analysis.retransmission' -T fields -e frame.number)
[[ -z "$plain" ]] || fail "TCP payload not decoded as MPA in frames: $plain"
fpdus=$(ts -Y 'iwarp_mpa.fpdu and not iwarp_rdma' -T fields -e frame.number)
[[ -z "$fpdus" ]] || fail "FPDUs without DDP/RDMAP in frames: $fpdus"

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
requests=$(ts -Y 'iwarp_mpa.req' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$requests" =~ ^[0-9a-f]{8}$(hex 'hello')$ ]] || fail "the MPA request carries '$requests'"

sinks=$(ts -Y 'iwarp_rdma.opcode == 0' -T fields -e iwarp_ddp.stag -e iwarp_ddp.tagged_offset | sort -u)
want=$(printf '%s\t%s' "$token" "$offset")
[[ "$sinks" == "$want" ]] || fail "the WRITE names sink '$sinks', not '$want'"
echo "the capture reads as MPA and DDP/RDMAP; the private data and the WRITE's sink $token/$offset are the endpoint's"
