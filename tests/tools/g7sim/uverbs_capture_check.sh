#!/usr/bin/env bash
# The uverbs scenario's capture as tshark reads it (heuristic dissectors first): no
# malformed frame and no expert error; every TCP payload is MPA with DDP/RDMAP; the MPA
# request carries A's private data and the reply B's offer behind the IRD/ORD words (1
# each); the SENDs carry the stag A announced, the WRITEs and the READ requests the stags
# B offered, all as the processes' library registered them.
# Usage: uverbs_capture_check.sh <g7sim>. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" uverbs --count 3 --size 3000 --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "uverbs passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"
write_stag=$(sed -n 's/.*offers its buffer at 0x[0-9a-f]* (stag \(0x[0-9a-f]*\)) to write.*/\1/p' "$dir/out.txt")
read_stag=$(sed -n 's/.* and one at 0x[0-9a-f]* (stag \(0x[0-9a-f]*\)) to read.*/\1/p' "$dir/out.txt")
send_stag=$(sed -n 's/^A SENDs its buffer at 0x[0-9a-f]* (stag \(0x[0-9a-f]*\)).*/\1/p' "$dir/out.txt")
[[ -n "$write_stag" && -n "$read_stag" && -n "$send_stag" ]] || fail "the run printed no stags"

bad=$(ts -Y '_ws.malformed or _ws.expert.severity == error' -T fields -e frame.number)
[[ -z "$bad" ]] || fail "malformed or expert errors in frames: $bad"
# A segment sent again (its machine answered late in real time while the clock ran on) is
# TCP's: tshark decodes its bytes once.
plain=$(ts -Y 'tcp.len > 0 and not iwarp_mpa and not tcp.analysis.retransmission' -T fields -e frame.number)
[[ -z "$plain" ]] || fail "TCP payload not decoded as MPA in frames: $plain"
fpdus=$(ts -Y 'iwarp_mpa.fpdu and not iwarp_rdma' -T fields -e frame.number)
[[ -z "$fpdus" ]] || fail "FPDUs without DDP/RDMAP in frames: $fpdus"

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
requests=$(ts -Y 'iwarp_mpa.req' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "$requests" == "80014001$(hex 'g7sim uverbs: A asks')00" ]] || fail "the MPA request carries '$requests'"
# B's offer: where to write (address, stag), the stag and address to read from.
replies=$(ts -Y 'iwarp_mpa.rep' -T fields -e iwarp_mpa.privatedata | sort -u)
[[ "${replies:0:8}" == "80014001" && ${#replies} -eq $((8 + 48)) ]] || fail "the MPA reply carries '$replies'"
[[ "${replies:24:8}" == "$(le32 "$write_stag")" && "${replies:32:8}" == "$(le32 "$read_stag")" ]] ||
  fail "the MPA reply '$replies' does not offer stags $write_stag and $read_stag"

sends=$(ts -Y 'iwarp_rdma.opcode == 3' -T fields -e data.data | cut -c17-24 | sort -u)
[[ "$sends" == "$(le32 "$send_stag")" ]] || fail "the SENDs carry '$sends', not $send_stag"
writes=$(ts -Y 'iwarp_rdma.opcode == 0' -T fields -e iwarp_ddp.stag | sort -u)
[[ "$writes" == "$(printf '0x%08x' "$write_stag")" ]] || fail "the WRITEs name '$writes', not $write_stag"
reads=$(ts -Y 'iwarp_rdma.opcode == 1 and iwarp_rdma.rdmardsz > 0' -T fields -e iwarp_rdma.srcstag | sort -u)
[[ "$reads" == "$(printf '0x%08x' "$read_stag")" ]] || fail "the READ requests name '$reads', not $read_stag"
echo "the capture reads as MPA and DDP/RDMAP with A's private data, B's offer and the stags the processes registered"
