#!/usr/bin/env bash
# A clean traffic run's capture as tshark reads it: the nanosecond format, every frame
# of the run, checksums right (inner ones too), each end's frames in strict time order,
# and no expert finding: no TCP segment suspected lost, out of order or sent again.
# Usage: capture_check.sh <g7sim>. Exits 77 (skipped) without tshark.
set -euo pipefail
g7sim="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../capture_check_prologue.sh"

"$g7sim" traffic --count 400 --pcap "$dir/wire.pcap" >"$dir/out.txt"
[[ "$(tail -n 1 "$dir/out.txt")" == "traffic passed" ]] || fail "the run did not pass: $(tail -n 1 "$dir/out.txt")"
# "sent 400 lists (...): 3109 frames, ..." and "capture: ..., 3109 frames, ..."
sent=$(sed -n 's/^sent [0-9]* lists ([^)]*): \([0-9]*\) frames.*/\1/p' "$dir/out.txt")
captured=$(sed -n 's/^capture: .*, \([0-9]*\) frames, .*/\1/p' "$dir/out.txt")
[[ -n "$sent" && "$sent" == "$captured" ]] || fail "sent '$sent' frames, captured '$captured'"

read_capture() {
  tshark -n -r "$dir/wire.pcap" -d udp.port==4789,vxlan -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE "$@" 2>"$dir/tshark.err"
}

frames=$(read_capture -T fields -e frame.number | wc -l)
[[ "$frames" == "$sent" ]] || fail "tshark read $frames frames of $sent"
# Tunnelled frames are read to their inner TCP, so their streams count too.
tunnelled=$(read_capture -Y "(vxlan || gre) && tcp" -T fields -e frame.number | wc -l)
((tunnelled > 0)) || fail "no tunnelled TCP frame was dissected"

read_capture -q -z expert >"$dir/expert.txt"
if grep -Eq "^(Errors|Warns|Notes) \(" "$dir/expert.txt"; then
  cat "$dir/expert.txt" >&2
  fail "tshark's expert findings above"
fi

# Nine decimals: the file's own nanoseconds. Each end sends one frame after another.
read_capture -T fields -e eth.src -e frame.time_epoch >"$dir/times.txt"
awk '
  function tell(text) { if (told++ < 5) print text }
  $2 !~ /\.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$/ { tell("not nanoseconds: " $2) }
  ($1 in last) && $2 <= last[$1] { tell("frame " NR " from " $1 " at " $2 " is not after " last[$1]) }
  { last[$1] = $2 }
  END { exit told != 0 }' "$dir/times.txt" >&2 || fail "timestamps above"
echo "capture of $frames frames ($tunnelled tunnelled TCP) clean"
