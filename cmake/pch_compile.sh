#!/usr/bin/env bash
# The compiler launcher of the test programs' precompiled header (G7_TEST_PCH in
# g7.cmake): runs the compile, then writes <header>.pch.sum, which ccache hashes in
# place of the header. The header's bytes hold the paths of the clone that built it;
# the checksum holds only what decides its meaning: the compile line and the contents
# of every file the header was built from (its dependency file), with this clone's
# source and build folders left out of every path. It is written here because the
# build tool reads and deletes the dependency file as soon as the compile ends.
# Usage: pch_compile.sh <source dir> <build dir> -- <compiler> <arguments...>
set -euo pipefail
top="$1" build="$2"
shift 3
"$@"
output="" depfile="" previous=""
for arg in "$@"; do
  case "$previous" in
    -o) output="$arg" ;;
    -MF) depfile="$arg" ;;
  esac
  previous="$arg"
done
[[ "$output" == *.pch && -n "$depfile" ]] || exit 0
relative() { sed -e "s|$build/||g" -e "s|$top/||g"; }
{
  printf '%s\n' "$@" | relative
  sed -e 's/\\$//' -e '1s/^[^:]*://' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d' |
    while read -r file; do
      printf '%s %s\n' "$(sha256sum <"$file" | cut -d' ' -f1)" "$file"
    done | relative
} | sha256sum | cut -d' ' -f1 >"$output.sum.new"
if cmp -s "$output.sum.new" "$output.sum"; then rm "$output.sum.new"; else mv "$output.sum.new" "$output.sum"; fi
