#!/usr/bin/env bash
# scripts/run.sh as a user runs it from a directory of their own: the build runs in the
# checkout, g7sim where the user is, so a relative --pcap or --dump-dir lands beside the
# user and "--pcap -" is refused before anything is written. The script runs from a copy
# of the checkout whose build is the real g7sim and whose cmake only notes where it ran.
# Usage: run_script_check.sh <source top> <g7sim>
set -euo pipefail
top="$1"
g7sim="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$dir"/*.txt; do
    [[ -f "$f" ]] || continue
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

checkout="$dir/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/default/bin" "$dir/tools" "$dir/user/here"
cp "$top/scripts/run.sh" "$checkout/scripts/"
touch "$checkout/build/default/build.ninja"
ln -s "$g7sim" "$checkout/build/default/bin/g7sim"
printf '#!/bin/sh\npwd >>"%s/cmake-ran-in.txt"\n' "$dir" >"$dir/tools/cmake"
printf '#!/bin/sh\n' >"$dir/tools/ninja"
chmod +x "$dir/tools/cmake" "$dir/tools/ninja"
export PATH="$dir/tools:$PATH"

cd "$dir/user"
"$checkout/scripts/run.sh" traffic --count 10 --pcap here/w.pcap >"$dir/relative.txt" 2>&1 ||
  fail "a relative --pcap: exit status $?"
[[ -s here/w.pcap ]] || fail "the capture is not where the user typed the command"
[[ ! -e "$checkout/here" ]] || fail "the capture went into the checkout"
grep -q "^capture: here/w.pcap, 10 frames" "$dir/relative.txt" || fail "the capture line does not name the file written"
[[ "$(sort -u "$dir/cmake-ran-in.txt")" == "$checkout" ]] || fail "the build ran in $(cat "$dir/cmake-ran-in.txt")"

"$checkout/scripts/run.sh" ctl --dump-dir here >"$dir/dump-dir.txt" 2>&1 || fail "a relative --dump-dir: exit status $?"
compgen -G "here/host-a-*" >/dev/null || fail "no dump file in the user's directory"

rc=0
"$checkout/scripts/run.sh" traffic --count 10 --pcap - >"$dir/dash.txt" 2>&1 || rc=$?
((rc == 2)) || fail "--pcap -: exit status $rc, not 2"
grep -q "takes a file name, not '-'" "$dir/dash.txt" || fail "--pcap - is not refused with its reason"
[[ ! -e ./- && ! -e "$checkout/-" ]] || fail "--pcap - made a file named -"
echo "scripts/run.sh builds in the checkout and takes paths from where it is run"
