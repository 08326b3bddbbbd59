#!/usr/bin/env bash
# qviserx64's wire against the iSER test target as tshark reads it: no malformed frame and
# no expert error; every TCP payload is MPA, every FPDU DDP/RDMAP; the MPA request carries
# the iSER private data 80 00 00 00 behind the enhanced IRD/ORD words; each RDMA Read
# Request's source and each RDMA Write's sink is the STag and offset an iSER header
# advertised (write and read side); each STag the target invalidates is one advertised,
# the READ's among them; every Send's payload less its 28-byte iSER header decodes as an
# iSCSI PDU (logins, the SCSI commands, the logout) with tshark's iSCSI dissector.
# Usage: iser_e2e_capture_check.sh <iser_e2e_tests>. Exits 77 (skipped) without tshark.
set -euo pipefail
tests="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"
command -v text2pcap >/dev/null || { echo "text2pcap is not installed"; exit 77; }
# RPC-over-RDMA's and SMB Direct's heuristics claim any Send payload: they are not what
# runs here. Segments TCP sent again are left out (their first copy is read).
ts() {
  tshark -n -r "$dir/wire.pcap" -o tcp.try_heuristic_first:TRUE --disable-protocol rpcordma \
    --disable-protocol smb_direct "$@" 2>>"$dir/tshark.err"
}

# One case: each case of the suite writes the capture anew.
ISER_E2E_CAPTURE="$dir/wire.pcap" "$tests" --gtest_filter='IserWireE2eTest.WriteByRdmaReadThenReadByRdmaWrite' >"$dir/out.txt" 2>&1 ||
  fail "the run did not pass: $(grep -m3 -E 'Failure|FAILED' "$dir/out.txt" || tail -n 3 "$dir/out.txt")"

# One pass for the decode: malformed or expert errors, TCP payload that is not MPA, FPDUs
# without DDP/RDMAP.
bad=$(ts -Y '_ws.malformed or _ws.expert.severity == error or (not tcp.analysis.retransmission and
  ((tcp.len > 0 and not iwarp_mpa) or (iwarp_mpa.fpdu and not iwarp_rdma)))' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "frames malformed, with expert errors or not decoded as MPA with DDP/RDMAP: $bad"
requests=$(ts -Y 'iwarp_mpa.req' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$requests" =~ ^[0-9a-f]{8}80000000$ ]] || fail "the MPA request carries '$requests', not the iSER private data"

# The Sends (opcodes 3-6), each message whole: its segments joined in offset order.
ts -Y 'iwarp_rdma.opcode >= 3 and iwarp_rdma.opcode <= 6 and not tcp.analysis.retransmission' -T fields \
  -E separator=' ' -e ip.src -e iwarp_ddp.msn -e iwarp_ddp.mo -e data.data >"$dir/segments.txt"
sort -k1,1 -k2,2n -k3,3n "$dir/segments.txt" | awk '
  { key = $1 " " $2; if (!(key in data)) order[n++] = key; data[key] = data[key] $4 }
  END { for (i = 0; i < n; i++) { split(order[i], k, " "); print k[1], data[order[i]] } }' >"$dir/sends.txt"
[[ -s "$dir/sends.txt" ]] || fail "no Send on the wire"

# The advertisements: iSER header byte 0 (0x10 control, 0x08 write STag valid, 0x04 read
# STag valid), write STag and base offset, read STag and base offset.
: >"$dir/write_adverts.txt"
: >"$dir/read_adverts.txt"
while read -r src hex; do
  flags=$((16#${hex:0:2}))
  (( (flags & 0xf0) == 0x10 )) || fail "a Send from $src without the iSER control header: ${hex:0:56}"
  if (( flags & 0x08 )); then echo "0x${hex:8:8} 0x${hex:16:16}" >>"$dir/write_adverts.txt"; fi
  if (( flags & 0x04 )); then echo "0x${hex:32:8} 0x${hex:40:16}" >>"$dir/read_adverts.txt"; fi
done <"$dir/sends.txt"
[[ -s "$dir/write_adverts.txt" ]] || fail "no iSER header advertised a write STag"
[[ -s "$dir/read_adverts.txt" ]] || fail "no iSER header advertised a read STag"

# RDMA Read Requests (the zero-length ready-to-receive read of the connection set-up left
# out): the source is a write advertisement.
while read -r stag to; do
  grep -qx "$stag $to" "$dir/write_adverts.txt" || fail "a Read Request reads $stag/$to, which no header advertised"
done < <(ts -Y 'iwarp_rdma.opcode == 1 and iwarp_rdma.rdmardsz > 0 and not tcp.analysis.retransmission' -T fields \
  -E separator=' ' -e iwarp_rdma.srcstag -e iwarp_rdma.srcto)
# RDMA Writes: each STag a read advertisement, its lowest offset the advertised base.
ts -Y 'iwarp_rdma.opcode == 0 and not tcp.analysis.retransmission' -T fields -E separator=' ' \
  -e iwarp_ddp.stag -e iwarp_ddp.tagged_offset | sort -u >"$dir/writes.txt"
[[ -s "$dir/writes.txt" ]] || fail "no RDMA Write on the wire"
while read -r stag; do
  low=$(awk -v s="$stag" '$1 == s { print $2 }' "$dir/writes.txt" | sort | head -n 1)
  grep -qx "$stag $low" "$dir/read_adverts.txt" || fail "an RDMA Write sinks into $stag/$low, which no header advertised"
done < <(awk '{ print $1 }' "$dir/writes.txt" | sort -u)
# Sends with Invalidate: the STag invalidated (shown in decimal) is one advertised, and the
# READ's is among them.
invalidated=$(ts -Y '(iwarp_rdma.opcode == 4 or iwarp_rdma.opcode == 6) and not tcp.analysis.retransmission' \
  -T fields -e iwarp_rdma.inval_stag | while read -r s; do printf '0x%08x\n' "$s"; done | sort -u)
[[ -n "$invalidated" ]] || fail "the target invalidated nothing"
for s in $invalidated; do
  grep -q "^$s " "$dir/write_adverts.txt" "$dir/read_adverts.txt" || fail "the target invalidated $s, never advertised"
done
read_stag=$(awk 'NR == 1 { print $1 }' "$dir/read_adverts.txt")
grep -qx "$read_stag" <<<"$invalidated" || fail "the READ's STag $read_stag was not invalidated"

# The Sends less their iSER header as iSCSI over TCP (initiator 50000, target 3260).
while read -r src hex; do
  [[ "$src" == "10.9.0.1" ]] && echo I || echo O
  printf '%s' "${hex:56}" | fold -w 32 | awk '{ printf "%06x", (NR - 1) * 16; for (i = 1; i <= length($0); i += 2) printf " %s", substr($0, i, 2); print "" }'
done <"$dir/sends.txt" >"$dir/iscsi.txt"
text2pcap -q -D -T 50000,3260 "$dir/iscsi.txt" "$dir/iscsi.pcap" 2>>"$dir/tshark.err"
ti() { tshark -n -r "$dir/iscsi.pcap" -o tcp.analyze_sequence_numbers:FALSE -d tcp.port==3260,iscsi "$@" 2>>"$dir/tshark.err"; }
bad=$(ti -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "the Sends' iSCSI PDUs are malformed in frames: $bad"
ti -Y iscsi -T fields -e iscsi.opcode -e iscsi.login.status | tr ',' '\n' >"$dir/pdus.txt"
sends=$(wc -l <"$dir/sends.txt")
pdus=$(grep -c . "$dir/pdus.txt" || true)
(( pdus == sends )) || fail "$sends Sends, $pdus iSCSI PDUs decoded"
count() { grep -c "^$1\b" "$dir/pdus.txt" || true; }
(( $(count 0x03) >= 1 && $(count 0x23) >= 1 )) || fail "no login request or response decoded"
statuses=$(awk '$1 == "0x23" { print $2 }' "$dir/pdus.txt" | sort -u)
[[ "$statuses" == "0x0000" ]] || fail "login statuses '$statuses'"
(( $(count 0x01) == 2 )) || fail "$(count 0x01) SCSI commands decoded, not 2"
(( $(count 0x06) == 1 && $(count 0x26) == 1 )) || fail "the logout request and response are not both decoded"
echo "the capture reads as MPA and DDP/RDMAP with the iSER private data; $(wc -l <"$dir/write_adverts.txt") write and" \
  "$(wc -l <"$dir/read_adverts.txt") read advertisement(s) match the target's RDMA Reads and Writes, it invalidated" \
  "$(wc -w <<<"$invalidated") advertised STag(s); $sends Sends decode as iSCSI"
