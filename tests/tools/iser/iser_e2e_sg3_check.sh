#!/usr/bin/env bash
# What Storport got from the iSER test target through qviserx64, decoded by sg3_utils:
# the scan's INQUIRY data (sg_inq from hex: a disk, the target's vendor and product) and
# the sense of a READ past the last block (sg_decode_sense: fixed format, ILLEGAL REQUEST,
# LBA out of range), as the end-to-end case wrote them.
# Usage: iser_e2e_sg3_check.sh <iser_e2e_tests>. Exits 77 (skipped) without sg3-utils.
set -euo pipefail
tests="$1"
for tool in sg_inq sg_decode_sense; do
  command -v "$tool" >/dev/null || { echo "$tool (sg3-utils) is not installed"; exit 77; }
done
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

ISER_E2E_SG3_DIR="$dir" "$tests" \
  --gtest_filter='IserDiskE2eTest.TheScansInquiryAndTheSenseOfAReadPastTheEndReachStorportAsTheTargetSentThem' \
  >"$dir/out.txt" 2>&1 || fail "the run did not pass: $(grep -m3 -E 'Failure|FAILED' "$dir/out.txt" || tail -n 3 "$dir/out.txt")"
[[ -s "$dir/inquiry.hex" && -s "$dir/sense.hex" ]] || fail "the case wrote no INQUIRY data or sense"

inquiry=$(sg_inq --inhex="$dir/inquiry.hex" 2>&1) || fail "sg_inq refused the INQUIRY data: $inquiry"
grep -q "Peripheral device type: disk" <<<"$inquiry" || fail "not a disk: $inquiry"
grep -qE "Vendor identification: +[[:print:]]*[[:alnum:]]" <<<"$inquiry" || fail "no vendor: $inquiry"
grep -qE "Product identification: +[[:print:]]*[[:alnum:]]" <<<"$inquiry" || fail "no product: $inquiry"

# shellcheck disable=SC2046
sense=$(sg_decode_sense $(cat "$dir/sense.hex") 2>&1) || fail "sg_decode_sense refused the sense: $sense"
grep -q "Fixed format, current; Sense key: Illegal Request" <<<"$sense" || fail "sense key: $sense"
grep -q "Logical block address out of range" <<<"$sense" || fail "additional sense: $sense"
echo "INQUIRY and sense decode as sent"
