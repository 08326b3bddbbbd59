#!/usr/bin/env bash
# The drivers' error and warning lines a clean run prints at G7_TRACE=3: the run must
# pass, and each such line must be one the README explains (by the drivers' design, or a
# refusal the run provokes on purpose), so that a new one, or one that reports a failure
# that did not happen, shows here. The patterns are matched against a message after its
# prefix ("[host-a 0.012000 cpu1] ERROR 0x00000008 Function:12 ").
# Usage: trace_check.sh <g7sim> [g7sim arguments]
set -euo pipefail
g7sim="$1"
shift
allow=(
  'krping_server\] - rdma_(bind_addr|listen) .* successful!$'
  'krping_cq_event_handler\] - cq flushed 0x'
  'set_emss\] - Warning: misaligned mtu idx'
  '^Queue#[0-9]+ is full$'
  '^NVMeResetController: reset called but already pending$'
  '^target [0-9]+: reset, reconnecting every queue$'
  'VFId: [0-9]+ NDK not enabled on VPORT$'
  '\[nicx\] invalid network address override defined$'
)
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
status=0
G7_TRACE=3 "$g7sim" "$@" >"$dir/out.txt" 2>"$dir/err.txt" || status=$?
if ((status != 0)); then
  echo "FAILED: g7sim $* exited $status" >&2
  tail -n 20 "$dir/out.txt" >&2
  exit 1
fi
# "[host-a 0.012000 cpu1] ERROR 0x00000008 Function:12 text" -> "text"
grep -E '^\[[^]]*\] (CRITICAL|ERROR|WARNING) ' "$dir/err.txt" |
  sed -E 's/^\[[^]]*\] [A-Z]+ (0x[0-9A-Fa-f]+ [^ ]+ )?//' >"$dir/lines.txt" || true
failed=0
while IFS= read -r line; do
  known=0
  for re in "${allow[@]}"; do
    if grep -Eq -- "$re" <<<"$line"; then known=1; break; fi
  done
  if ((!known)); then
    echo "FAILED: a clean run traced a line the README does not explain: $line" >&2
    failed=1
  fi
done < <(sort -u "$dir/lines.txt")
((failed == 0)) || exit 1
echo "$(wc -l <"$dir/lines.txt") error and warning line(s), each one the README explains"
