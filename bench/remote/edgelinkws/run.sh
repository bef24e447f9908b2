#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The websocket tunnel: build/bin/edgelink-bench-server holds a real
# signaling link to the simulated cloud and opens its device connections to
# a Node echo server (tests/remote/edgelinkws/device.js, npm ws); a Node client acts
# as the remote users over the simulated cloud's websocket bridge, and as
# many npm ws clients talk straight to the same echo server for the
# reference.
#   echo: SESSIONS sessions x FRAMES text frames of 1 KiB, cloud to device and
#         back, frames per second (p99 round trip printed)
#
#   NW_BENCH_WS_SESSIONS (default 100), NW_BENCH_WS_FRAMES (default 1000)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-4}" --target edgelink-bench-server cloudsim >/dev/null
sessions=${NW_BENCH_WS_SESSIONS:-100}
frames=${NW_BENCH_WS_FRAMES:-1000}
command -v node >/dev/null || { echo "bench edgelinkws: node missing (scripts/install-deps)" >&2; exit 1; }
[ -f tests/node_modules/ws/package.json ] || { echo "bench edgelinkws: npm ws missing (tests/node_modules)" >&2; exit 1; }

. bench/common.sh
bench_setup edgelinkws

"$build/bin/cloudsim" --info-file "$work/cloud.json" >"$work/cloud.out" 2>"$work/cloud.err" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/cloud.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/cloud.out" || { echo "bench edgelinkws: cloudsim did not start" >&2; cat "$work/cloud.err" >&2; exit 1; }
control=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); open(sys.argv[2],"w").write(d["caPem"]); print(d["controlPort"])' "$work/cloud.json" "$work/ca.pem")
state=$(curl -s "http://127.0.0.1:$control/control/state?module=signaling")
port=$(echo "$state" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["signaling"]["port"])')

node tests/remote/edgelinkws/device.js >"$work/echo.out" & pids+=($!)
for _ in $(seq 200); do grep -q port "$work/echo.out" 2>/dev/null && break; sleep 0.05; done
echo_port=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$work/echo.out")

"$build/bin/edgelink-bench-server" --control "http://127.0.0.1:$control" \
  --signaling "wss://127.0.0.1:$port/prod/signaling/target" --ca "$work/ca.pem" \
  --local "http://127.0.0.1:$echo_port" --kel "http://127.0.0.1:$echo_port" >"$work/server.out" 2>"$work/server.err" & pids+=($!)
for _ in $(seq 200); do grep -q connected "$work/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q connected "$work/server.out" || { echo "bench edgelinkws: the tunnel did not connect" >&2; cat "$work/server.err" >&2; exit 1; }

NODE_PATH=tests/node_modules node bench/remote/edgelinkws/client.js "wss://127.0.0.1:$port/wsbridge?targetId=bench" \
  "$work/ca.pem" "ws://127.0.0.1:$echo_port" "$sessions" "$frames" >"$work/figures.json"
/usr/bin/python3 - "$work/figures.json" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
t, d = f["tunnel"], f["direct"]
print(f"BENCH edgelinkws.echo {t['fps']:.0f} frames/s reference={d['fps']:.0f} ratio={t['fps']/d['fps']:.2f} goal=>=0.2 "
      f"p99={t['p99']:.2f}ms reference_p99={d['p99']:.2f}ms failed={t['bad']}")
PY
