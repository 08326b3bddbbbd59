# Sourced by the capture checks: skips the check (exit 77) without tshark, gives it a
# scratch folder `$dir` removed at exit, `fail MESSAGE`, and `ts ARGS...`, tshark over
# `$dir/wire.pcap` with the heuristic dissectors first (its complaints kept in
# `$dir/tshark.err`).
if ! command -v tshark >/dev/null; then
  echo "tshark is not installed"
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
ts() { tshark -n -r "$dir/wire.pcap" -o tcp.try_heuristic_first:TRUE "$@" 2>>"$dir/tshark.err"; }
