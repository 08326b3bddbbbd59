#!/usr/bin/env bash
# A full disk (a 4 KiB tmpfs mounted in a mount namespace of the check's own): a capture
# that can no longer be written fails every capturing scenario with the system's reason,
# and the capture line says what the file holds; so does a dump file of ctl --dump-dir. Skipped (77) where no mount
# namespace can be made (neither root nor unprivileged user namespaces).
# Usage: full_disk_check.sh <g7sim>
set -euo pipefail
g7sim="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/full"
if [[ "${G7_IN_MOUNT_NAMESPACE:-}" != 1 ]]; then
  for flags in -m -rm; do
    if unshare $flags true 2>/dev/null; then
      rm -rf "$dir"
      exec env G7_IN_MOUNT_NAMESPACE=1 unshare $flags bash "$0" "$@"
    fi
  done
  echo "no mount namespace can be made here: skipped"
  exit 77
fi
mount -t tmpfs -o size=4k tmpfs "$dir/full"
failed=0
while read -r scenario args; do
  rm -f "$dir/full/x.pcap"
  rc=0
  out=$("$g7sim" "$scenario" $args --pcap "$dir/full/x.pcap" 2>&1) || rc=$?
  last=$(tail -n 1 <<<"$out")
  if ((rc != 1)) || [[ "$last" != "$scenario FAILED: capture $dir/full/x.pcap: No space left on device"* ]] ||
    ! grep -q "^capture: $dir/full/x.pcap, [0-9]* frames, " <<<"$out"; then
    echo "FAILED: $scenario $args with a capture that stops being written: exit $rc" >&2
    tail -n 5 <<<"$out" >&2
    failed=1
  fi
done <<'LIST'
traffic --count 1000
ctl
dcb --ptp 1000
sriov --vfs 1 --frames 1000
rdma --mode none
uverbs
nvmf
iser
LIST
rm -f "$dir/full/x.pcap"
rc=0
out=$("$g7sim" ctl --dump-dir "$dir/full" 2>&1) || rc=$?
if ((rc != 1)) || [[ "$(tail -n 1 <<<"$out")" != "ctl FAILED: cannot write $dir/full/host-a-"*": No space left on device"* ]]; then
  echo "FAILED: ctl --dump-dir on a full disk: exit $rc" >&2
  tail -n 5 <<<"$out" >&2
  failed=1
fi
umount "$dir/full"
((failed == 0)) || exit 1
echo "on a full disk every capture and dump file fails the run, with the reason"
