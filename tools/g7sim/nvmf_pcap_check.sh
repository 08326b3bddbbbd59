#!/bin/bash
# The nvmf scenario's capture read by a dissector written by others (tshark): each
# queue's connection request carries the NVMe/RDMA private data (RECFMT 0, QID,
# HRQSIZE, HSQSIZE: 32/31 for the admin queue, 128/127 for I/O queues 1 and 2) after
# MPA's own enhanced-mode words, and the controller's answers invalidate keyed-SGL keys.
# Usage: nvmf_pcap_check.sh <g7sim>
set -u
g7sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$g7sim" nvmf --pcap "$dir/nvmf.pcap" > "$dir/run.txt" 2>&1 || { tail -5 "$dir/run.txt"; echo "the nvmf run failed"; exit 1; }
fields() { tshark -r "$dir/nvmf.pcap" -o tcp.try_heuristic_first:TRUE -Y "$1" -T fields -e "$1" 2>/dev/null; }
pd=$(fields iwarp_mpa.privatedata)
fail=0
for want in 0000000020001f00 0000010080007f00 0000020080007f00; do
  # The 32 bytes follow MPA's 4-byte IRD/ORD words: characters 9-24 of the field.
  if ! echo "$pd" | cut -c9-24 | grep -qx "$want"; then
    echo "no connection request with private data $want"; fail=1
  fi
done
if echo "$pd" | cut -c25- | grep -v '^0*$' | grep -q .; then
  echo "reserved private data bytes are not zero"; fail=1
fi
stags=$(fields iwarp_rdma.inval_stag | grep -cv '^0$')
if [ "$stags" -lt 1 ]; then echo "no Send with Invalidate of a key"; fail=1; fi
echo "private data: $(echo "$pd" | cut -c9-24 | sort -u | tr '\n' ' '); $stags Send(s) with Invalidate"
exit $fail
