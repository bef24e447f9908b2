#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The HTTP(S) range scan of a /22 with 1000 simulated devices, through the
# discovery handler's one-off scan, against nmap's TCP connect scan of the
# same block and ports, in the same run. Everything runs in a network
# namespace of its own (lo only), so the devices listen on 80 and 443 and
# nothing leaves the machine.
#
#   NW_BENCH_RANGE  the block (default 127.77.0.0/22; devices from .0.1)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
. bench/common.sh
cmake --build "$build" -j"${NW_BENCH_JOBS:-4}" --target httpscan-bench devicesim >/dev/null
command -v nmap >/dev/null || { echo "bench httpscan: nmap missing (scripts/install-deps)" >&2; exit 1; }
range=${NW_BENCH_RANGE:-127.77.0.0/22}
first=${range%/*}
first=${first%.*}.1

if [ "${NW_BENCH_INSIDE:-}" != 1 ]; then
  map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  exec unshare --net "${map[@]}" env NW_BENCH_INSIDE=1 "$0" "$build"
fi

ip link set lo up
work=$(mktemp -d /tmp/nw-bench-httpscan-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/ready"
"$build/bin/devicesim" --count 1000 --first-address "$first" --root-password pass --multicast off --threads "$(nproc)" \
  >"$work/ready" 2>"$work/sim.log" &
sim_pid=$!
exec 3<"$work/ready"  # held open: the simulator's standard output stays a reader's
read -r line <&3 || true
[ "$line" = ready ] || { echo "bench httpscan: devicesim did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

ours=$("$build/bin/httpscan-bench" "$range")
found=$(sed -n 's/.*found=\([0-9]*\).*/\1/p' <<<"$ours")
secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ours")
threads=$(sed -n 's/.*threads=\([0-9]*\).*/\1/p' <<<"$ours")
rss=$(sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p' <<<"$ours")

start=$(date +%s.%N)
nmap -sT -Pn -n --unprivileged -p 80,443 -oG "$work/nmap.txt" "$range" >/dev/null
end=$(date +%s.%N)
ref=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
open443=$(grep -o '443/open' "$work/nmap.txt" | wc -l)

ratio=$(awk -v a="$secs" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')
printf 'devices found %d (nmap: %d open 443 ports); scan peak threads %d, peak resident %d KiB\n' \
  "$found" "$open443" "$threads" "$rss"
status=0
printf 'BENCH httpscan-22 %.3f s reference=%.3f ratio=%.3f goal=<=1.0\n' "$secs" "$ref" "$ratio" | bench_goals || status=1
[ "$found" = 1000 ] && [ "$open443" = 1000 ] || { echo "bench httpscan: expected 1000 devices" >&2; status=1; }
exit $status
