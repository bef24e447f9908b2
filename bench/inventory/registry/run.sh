#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The device registry with 1000 simulated devices on 127.77.0.0/22 (root
# password set), in a network namespace of its own (lo only, so reverse
# lookups stay local): (1) a one-off scan until 1000 records are saved,
# (2) all added with credentials, a forced refresh until 1000 jobs have
# completed (service accounts made), (3) a second forced refresh. The
# reference, in the same run: Python's urllib with its Digest handler
# sending as many authenticated requests as the devices recorded during (3),
# 200 at a time.
#
#   NW_BENCH_RANGE  the block (default 127.77.0.0/22; devices from .0.1)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-4}" --target registry-bench devicesim >/dev/null
range=${NW_BENCH_RANGE:-127.77.0.0/22}
first=${range%/*}
first=${first%.*}.1

if [ "${NW_BENCH_INSIDE:-}" != 1 ]; then
  map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  exec unshare --net "${map[@]}" env NW_BENCH_INSIDE=1 "$0" "$build"
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d /tmp/nw-bench-registry-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/ready"
"$build/bin/devicesim" --count 1000 --first-address "$first" --root-password pass --multicast off \
  --control-port 0 --info-file "$work/info.json" >"$work/ready" 2>"$work/sim.log" &
sim_pid=$!
exec 3<"$work/ready"
read -r line <&3 || true
[ "$line" = ready ] || { echo "bench registry: devicesim did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["controlPort"])' "$work/info.json")

ours=$(NW_LOOPBACK_DEVICE_ADDRESSES=127.0.0.3 "$build/bin/registry-bench" "$range" 1000 \
  "/usr/bin/python3 $here/count.py $port $work/count" 2>"$work/bench.log") || { cat "$work/bench.log" >&2; exit 1; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$ours"; }
requests=$(cat "$work/count.after")
read -r ref errors < <(/usr/bin/python3 "$here/reference.py" "$port" "$requests")
p3=$(field phase3)
rss_mib=$(awk -v k="$(field rss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')
printf 'devices %s (site %s); phase (1) %s s, phase (2) %s s, phase (3) %s s; peak threads %s; %s requests in (3), %s per inspection; reference errors %s\n' \
  "$(field devices)" "$(field site)" "$(field phase1)" "$(field phase2)" "$p3" "$(field threads)" "$requests" \
  "$(awk -v r="$requests" -v n="$(field devices)" 'BEGIN { printf "%.1f", r / n }')" "$errors"
tail -2 "$work/bench.log" | sed 's/^/  /'
printf 'BENCH registry-sweep-1000 %.3f s reference=%.3f ratio=%.3f goal=<=1.5\n' "$p3" "$ref" \
  "$(awk -v a="$p3" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
printf 'BENCH registry-memory-1000 %s MiB reference=256 ratio=%.3f goal=<=1.0\n' "$rss_mib" \
  "$(awk -v a="$rss_mib" 'BEGIN { printf "%.3f", a / 256 }')"
