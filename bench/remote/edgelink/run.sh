#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The HTTP tunnel: build/bin/edgelink-bench-server holds a real signaling
# link to the simulated cloud and sends every tunnelled request to a Node
# HTTPS server (tests/remote/edgelink/peers.js); a Node client (npm ws) acts as the
# remote user over the simulated cloud's bridge websocket, and the same
# client talks straight to the same server for the reference.
#   get1k:  50 requests at once for a 1 KiB body, requests per second
#   get10m: one 10,000,000-byte answer, throughput (median of 3)
#   rss10m: the server's peak resident growth while answering it ÷ its size
#
#   NW_BENCH_SECONDS  seconds per load measurement (default 5)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-4}" --target edgelink-bench-server cloudsim >/dev/null
seconds=${NW_BENCH_SECONDS:-5}
for tool in node openssl; do
  command -v "$tool" >/dev/null || { echo "bench edgelink: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
[ -f tests/node_modules/ws/package.json ] || { echo "bench edgelink: npm ws missing (tests/node_modules)" >&2; exit 1; }

. bench/common.sh
bench_setup edgelink

"$build/bin/cloudsim" --info-file "$work/cloud.json" >"$work/cloud.out" 2>"$work/cloud.err" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/cloud.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/cloud.out" || { echo "bench edgelink: cloudsim did not start" >&2; cat "$work/cloud.err" >&2; exit 1; }
control=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); open(sys.argv[2],"w").write(d["caPem"]); print(d["controlPort"])' "$work/cloud.json" "$work/ca.pem")
state=$(curl -s "http://127.0.0.1:$control/control/state?module=signaling")
port=$(echo "$state" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["signaling"]["port"])')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/local.key" -out "$work/local.crt" 2>/dev/null
node tests/remote/edgelink/peers.js https "$work/local.crt" "$work/local.key" >"$work/local.out" & pids+=($!)
for _ in $(seq 200); do grep -q port "$work/local.out" 2>/dev/null && break; sleep 0.05; done
local_port=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$work/local.out")

"$build/bin/edgelink-bench-server" --control "http://127.0.0.1:$control" \
  --signaling "wss://127.0.0.1:$port/prod/signaling/target" --ca "$work/ca.pem" \
  --local "https://127.0.0.1:$local_port" >"$work/server.out" 2>"$work/server.err" & server=$!; pids+=($server)
for _ in $(seq 200); do grep -q connected "$work/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q connected "$work/server.out" || { echo "bench edgelink: the tunnel did not connect" >&2; cat "$work/server.err" >&2; exit 1; }

NODE_PATH=tests/node_modules node bench/remote/edgelink/client.js "wss://127.0.0.1:$port/bridge" "$work/ca.pem" \
  "https://127.0.0.1:$local_port" "$server" "$seconds" >"$work/figures.json"
/usr/bin/python3 - "$work/figures.json" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
t, d = f["get1k"]["tunnel"], f["get1k"]["direct"]
print(f"BENCH edgelink.get1k {t['rps']:.0f} req/s reference={d['rps']:.0f} ratio={t['rps']/d['rps']:.2f} goal=>=0.2 "
      f"p99={t['p99']:.2f}ms reference_p99={d['p99']:.2f}ms failed={t['bad']}")
g = f["get10m"]
tun, ref = 10e6 / g["tunnelMs"] / 1e3, 10e6 / g["directMs"] / 1e3
print(f"BENCH edgelink.get10m {tun:.1f} MB/s reference={ref:.1f} ratio={tun/ref:.2f} goal=>=0.3")
r = f["rss10m"]
growth = max(0, r["peakKiB"] - r["beforeKiB"]) * 1024
print(f"BENCH edgelink.rss10m {growth/1e6:.1f} MB ratio={growth/10e6:.2f} goal=<=3")
PY
