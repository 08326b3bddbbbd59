#!/usr/bin/env bash
# The rdma scenario's capture as tshark reads it (another dissector claims port 5445, so
# the heuristic dissectors go first): no malformed frame and no expert error; every TCP
# payload is an MPA request, reply or FPDU with DDP/RDMAP; the MPA request and reply
# carry the consumers' private data behind the enhanced IRD/ORD words (8 each, read as
# the ready-to-receive message); the WRITEs and the READ requests name the token the
# run printed for B's buffer. The kernel ping test's connections (port 7174) carry only
# the IRD/ORD words (1 each), and their READ requests and WRITEs name the keys its
# advertisements (40-byte SENDs, key at byte 8, little-endian) offered.
# Usage: rdma_capture_check.sh <g7sim> [rdma options]. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" rdma "${@:2}" --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "rdma passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"
token=$(sed -n 's/.*RDMA WRITE 512 bytes (token \(0x[0-9a-f]*\)).*/\1/p' "$dir/out.txt" | head -n 1)
[[ -n "$token" ]] || fail "the run printed no token"
token=$(printf '0x%08x' "$token")

bad=$(ts -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "malformed or expert errors in frames: $bad"
# A segment sent again (its machine answered late in real time while the clock ran on) is
# TCP's: tshark decodes its bytes once.
plain=$(ts -Y 'tcp.len > 0 and not iwarp_mpa and not tcp.analysis.retransmission' -T fields -e frame.number)
[[ -z "$plain" ]] || fail "TCP payload not decoded as MPA in frames: $plain"
fpdus=$(ts -Y 'iwarp_mpa.fpdu and not iwarp_rdma' -T fields -e frame.number)
[[ -z "$fpdus" ]] || fail "FPDUs without DDP/RDMAP in frames: $fpdus"

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
requests=$(ts -Y 'tcp.port == 5445 and iwarp_mpa.req' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$requests" == "80084008$(hex 'g7sim rdma hello')" ]] || fail "the MPA request carries '$requests'"
replies=$(ts -Y 'tcp.port == 5445 and iwarp_mpa.rep' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$replies" == "80084008$(hex 'g7sim rdma reply')" ]] || fail "the MPA reply carries '$replies'"

writes=$(ts -Y 'tcp.port == 5445 and iwarp_rdma.opcode == 0' -T fields -e iwarp_ddp.stag | sort -u)
[[ "$writes" == "$token" ]] || fail "the WRITEs name '$writes', not $token"
# Read requests other than the zero-length one that stands for ready-to-receive.
reads=$(ts -Y 'tcp.port == 5445 and iwarp_rdma.opcode == 1 and iwarp_rdma.rdmardsz > 0' -T fields -e iwarp_rdma.srcstag | sort -u)
[[ "$reads" == "$token" ]] || fail "the READ requests name '$reads', not $token"

# The ping test (when the run had it): MPA without private data, transfers under the
# advertised keys.
if [[ -n "$(ts -Y 'tcp.port == 7174' -T fields -e frame.number | head -n 1)" ]]; then
ping_mpa=$(ts -Y 'tcp.port == 7174 and (iwarp_mpa.req or iwarp_mpa.rep)' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$ping_mpa" == "80014001" ]] || fail "the ping's MPA messages carry '$ping_mpa'"
# Advertisements: type 1 (read) or 2 (write) in the first byte, the key's bytes at 8..11.
key_of() { sed -n "s/^0${1}00.\{12\}\(..\)\(..\)\(..\)\(..\).*/0x\4\3\2\1/p" | sort -u; }
ads=$(ts -Y 'tcp.port == 7174 and (iwarp_rdma.opcode == 3 or iwarp_rdma.opcode == 5)' -T fields -e data.data)
read_keys=$(printf '%s\n' "$ads" | key_of 1)
write_keys=$(printf '%s\n' "$ads" | key_of 2)
[[ -n "$read_keys" && -n "$write_keys" ]] || fail "no ping advertisements in the capture"
ping_reads=$(ts -Y 'tcp.port == 7174 and iwarp_rdma.opcode == 1 and iwarp_rdma.rdmardsz > 0' -T fields \
  -e iwarp_rdma.srcstag | sort -u)
[[ "$ping_reads" == "$read_keys" ]] || fail "the ping's READ requests name '$ping_reads', advertised '$read_keys'"
ping_writes=$(ts -Y 'tcp.port == 7174 and iwarp_rdma.opcode == 0' -T fields -e iwarp_ddp.stag | sort -u)
[[ "$ping_writes" == "$write_keys" ]] || fail "the ping's WRITEs name '$ping_writes', advertised '$write_keys'"
echo "the ping's transfers use the advertised keys"
fi
echo "the capture reads as MPA and DDP/RDMAP with the consumers' data and B's token $token"

