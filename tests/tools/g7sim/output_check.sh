#!/usr/bin/env bash
# What a g7sim run prints, as a reader reads it: the run must exit 0, print every line
# pattern given with --has, none given with --lacks, and lines matching the --then
# patterns in the order given (extended regular expressions, matched against stdout and
# stderr together); a --says pattern is matched against the whole output with its line
# breaks and indents read as one space, as wrapped help text reads.
# Usage: output_check.sh <g7sim> [--has RE]... [--lacks RE]... [--then RE]... [--says RE]... -- <g7sim arguments>
set -euo pipefail
g7sim="$1"
shift
has=()
lacks=()
then=()
says=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  case "$1" in
    --has) has+=("$2") ;;
    --lacks) lacks+=("$2") ;;
    --then) then+=("$2") ;;
    --says) says+=("$2") ;;
    *) echo "output_check: unknown word '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
shift
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
"$g7sim" "$@" >"$out" 2>&1 || status=$?
failed=0
if ((status != 0)); then echo "FAILED: g7sim $* exited $status" >&2; failed=1; fi
for re in "${has[@]}"; do
  grep -Eq -- "$re" "$out" || { echo "FAILED: no line matches '$re'" >&2; failed=1; }
done
for re in "${lacks[@]}"; do
  if grep -Eq -- "$re" "$out"; then echo "FAILED: a line matches '$re': $(grep -E -m1 -- "$re" "$out")" >&2; failed=1; fi
done
for re in "${says[@]}"; do
  tr '\n' ' ' <"$out" | tr -s ' ' | grep -Eq -- "$re" || { echo "FAILED: the text does not say '$re'" >&2; failed=1; }
done
at=0
for re in "${then[@]}"; do
  next=$(tail -n +$((at + 1)) "$out" | grep -En -m1 -- "$re" | cut -d: -f1 || true)
  if [[ -z "$next" ]]; then
    echo "FAILED: no line matches '$re' after line $at" >&2
    failed=1
    break
  fi
  at=$((at + next))
done
if ((failed)); then tail -n 20 "$out" >&2; exit 1; fi
