#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# wrk through the Kel proxy (build/bin/kel-bench-server: the real token
# check and rules, key sets preloaded) and through nginx proxy_pass (upstream
# keepalive 20) to the same simulated device, which answers
# GET /vexo-cgi/param.cgi?action=list&group=root.Brand with a fixed 1 KiB
# body before authentication. Same server threads and nginx workers; an
# on-prem RS256 bearer token of device-manager scope on every request (a wrk
# Lua script sets the fields); 1, 16 and 64 connections. Also: wrk straight
# to the device (the ceiling), the same host without credentials (no token
# check, no rule: the host's own cost), PS256 and ES256 tokens, and the p99 of
# known-kid requests while unknown-kid requests ask for refreshes.
#
#   NW_BENCH_THREADS  server threads / nginx workers (default 4)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_SECONDS  seconds per measurement (default 10)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-8}" --target kel-bench-server devicesim >/dev/null
threads=${NW_BENCH_THREADS:-4}
wrk_threads=${NW_BENCH_WRK:-4}
seconds=${NW_BENCH_SECONDS:-10}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench deviceaccess: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. bench/common.sh
bench_setup deviceaccess

# The device: one simulated device with a fixed answer before authentication.
body=$(head -c 1024 /dev/zero | tr '\0' x)
cat >"$work/fleet.json" <<JSON
{"count": 1, "rootPassword": "pass", "firstAddress": "127.$((RANDOM % 100 + 100)).$((RANDOM % 200)).1",
 "ports": {"http": 0, "https": 0},
 "variants": {"answers": [{"path": "/vexo-cgi/param.cgi", "method": "GET", "queryContains": "group=root.Brand",
                           "status": 200, "body": "$body", "contentType": "text/plain", "beforeAuth": true}]}}
JSON
"$build/bin/devicesim" --fleet "$work/fleet.json" --control-port 0 --info-file "$work/sim.json" >"$work/sim.out" 2>"$work/sim.err" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/sim.out" || { echo "bench deviceaccess: devicesim did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
device=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["devices"][0]; print("%s:%d" % (d["address"], d["httpPort"]))' "$work/sim.json")
path="/vexo-cgi/param.cgi?action=list&group=root.Brand"

ours=$(free_port); ngx=$(free_port)
"$build/bin/kel-bench-server" --port "$ours" --threads "$threads" --device "http://$device" --tokens "$work/tokens.json" >"$work/kel.out" & pids+=($!)
{ nginx_conf_head "$threads"; cat <<CONF
  upstream device { server $device; keepalive 20; }
  server {
    listen 127.0.0.1:$ngx;
    location / { proxy_pass http://device; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
} >"$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" & pids+=($!)
for p in "$ours" "$ngx"; do wait_port "$p"; done
for _ in $(seq 100); do [ -s "$work/tokens.json" ] && break; sleep 0.05; done

token() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/tokens.json" "$1"; }
script() {  # name token -> a wrk Lua script that sends the fields
  cat >"$work/$1.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $2"
wrk.headers["x-vexo-device-serial"] = "B8A44F00BE7C"
LUA
  echo "$work/$1.lua"
}
rs=$(script rs "$(token RS256)"); ps=$(script ps "$(token PS256)"); es=$(script es "$(token ES256)")
unknown=$(script unknown "$(token unknownKid)")
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(token RS256)" -H 'x-vexo-device-serial: B8A44F00BE7C' "http://127.0.0.1:$ours$path")
[ "$code" = 200 ] || { echo "bench deviceaccess: the proxy answered $code" >&2; exit 1; }

report() {  # name ours_rps ours_p99 ref_rps ref_p99
  /usr/bin/python3 - "$@" <<'PY'
import sys
name, ours_rps, ours_p99, ref_rps, ref_p99 = sys.argv[1], *map(float, sys.argv[2:])
print(f"BENCH {name}-rps {ours_rps:.0f} req/s reference={ref_rps:.0f} ratio={ours_rps/ref_rps:.2f} goal=>=0.7")
print(f"BENCH {name}-p99 {ours_p99:.3f} ms reference={ref_p99:.3f} ratio={ours_p99/ref_p99:.2f} goal=<=2")
PY
}
info() {  # name rps p99
  echo "BENCH $1-rps $2 req/s"
  echo "BENCH $1-p99 $3 ms"
}

echo "# wrk -t$wrk_threads, ${seconds}s each; Kel and nginx with $threads threads each; 1 KiB device answer"
for conns in 1 16 64; do
  t=$wrk_threads; [ "$conns" -lt "$t" ] && t=$conns
  read -r a_rps a_p99 < <(wrk_threads=$t measure -s "$rs" "http://127.0.0.1:$ours$path")
  read -r b_rps b_p99 < <(wrk_threads=$t measure "http://127.0.0.1:$ngx$path")
  report "rs256-c$conns" "$a_rps" "$a_p99" "$b_rps" "$b_p99"
done
conns=64
read -r d_rps d_p99 < <(measure "http://$device$path")
info device-direct-c64 "$d_rps" "$d_p99"
read -r n_rps n_p99 < <(measure "http://127.0.0.1:$ours$path")
info no-token-same-host-c64 "$n_rps" "$n_p99"
read -r p_rps p_p99 < <(measure -s "$ps" "http://127.0.0.1:$ours$path")
info ps256-c64 "$p_rps" "$p_p99"
read -r e_rps e_p99 < <(measure -s "$es" "http://127.0.0.1:$ours$path")
info es256-c64 "$e_rps" "$e_p99"
# Known-kid requests while 4 connections keep asking for an unknown kid.
wrk -t1 -c4 -d"$((seconds + 2))s" -s "$unknown" "http://127.0.0.1:$ours$path" >/dev/null 2>&1 & bg=$!
read -r k_rps k_p99 < <(measure -s "$rs" "http://127.0.0.1:$ours$path")
wait "$bg" || true
info rs256-c64-during-unknown-kid "$k_rps" "$k_p99"
