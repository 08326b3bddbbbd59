#!/usr/bin/env bash
# The two ways a long traffic run ends early: Ctrl-C, and its capture reaching its size
# bound. Either way the machines shut down through the verifier, the capture is a whole
# file and the summary so far is printed; Ctrl-C exits 130, the bound 0.
# Usage: early_end_check.sh <g7sim>
set -euo pipefail
g7sim="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$dir"/*.txt; do
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

# Whole records only: the file is its 24-byte header and records of 16 bytes plus the
# frame's captured length (little-endian at offset 8 of each record).
check_whole_pcap() {
  od -An -v -t u1 "$1" | awk '
    { for (i = 1; i <= NF; i++) {
        if (at >= 24 && at - record >= 8 && at - record < 12) length_ += $i * 256 ^ (at - record - 8)
        at++
        if (at == record + 16 && record >= 24) { record += 16 + length_; length_ = 0 }
        if (at == 24) record = 24
      } }
    END { exit at != record }' || fail "$1 ends inside a record"
  if command -v tshark >/dev/null; then
    tshark -r "$1" -q 2>"$dir/tshark.txt" || fail "tshark cannot read $1"
    ! grep -q "cut short" "$dir/tshark.txt" || fail "tshark: $1 is cut short"
  fi
}

# --- Ctrl-C while the traffic flows: wait for its first line, then interrupt.
mkfifo "$dir/out"
"$g7sim" traffic --seconds 3600 --pcap "$dir/interrupted.pcap" >"$dir/out" 2>"$dir/interrupted-err.txt" &
pid=$!
exec 3<"$dir/out"
started=0
while IFS= read -r line <&3; do
  echo "$line" >>"$dir/interrupted.txt"
  if [[ "$line" == "host-a -> host-b:"* ]]; then
    started=1
    break
  fi
done
((started)) || fail "the traffic never started"
# Interrupted while frames flow: once the capture holds a megabyte (within a minute).
for ((tries = 0; $(stat -c %s "$dir/interrupted.pcap") < 1000000; tries++)); do
  ((tries < 1200)) && kill -0 "$pid" 2>/dev/null || fail "the capture did not grow"
  sleep 0.05
done
kill -INT "$pid"
cat <&3 >>"$dir/interrupted.txt"
exec 3<&-
rc=0
wait "$pid" || rc=$?
((rc == 130)) || fail "exit status $rc after Ctrl-C, not 130"
last=$(tail -n 1 "$dir/interrupted.txt")
[[ "$last" == "traffic interrupted (Ctrl-C): the summary above is of the run so far" ]] || fail "last line: $last"
grep -q "^checked: \([0-9]*\) of \1 frames arrived intact" "$dir/interrupted.txt" || fail "frames lost on the way out"
! grep -Eq "verifier|BUGCHECK" "$dir/interrupted-err.txt" || fail "the machines did not shut down cleanly"
check_whole_pcap "$dir/interrupted.pcap"

# --- A capture bound: the run warns of the size, stops there and passes.
"$g7sim" traffic --seconds 1 --pcap "$dir/bounded.pcap" --pcap-limit 300K >"$dir/bounded.txt" 2>"$dir/bounded-err.txt" ||
  fail "exit status $? with a capture bound"
grep -q "about 12.5 GB per simulated second" "$dir/bounded-err.txt" || fail "no warning of the capture's size"
last=$(tail -n 1 "$dir/bounded.txt")
[[ "$last" == "traffic passed (ended early: the capture reached its bound of 300.0 kB; --pcap-limit raises it)" ]] ||
  fail "last line: $last"
size=$(stat -c %s "$dir/bounded.pcap")
((size <= 300000 && size > 300000 - 65535 - 16)) || fail "capture of $size bytes for a bound of 300 kB"
check_whole_pcap "$dir/bounded.pcap"
echo "Ctrl-C and the capture bound both end the run cleanly"
