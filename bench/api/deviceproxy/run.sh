#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# wrk over TLS with an admin's permission token through the local API's
# device route (build/bin/deviceproxy-bench-server: the real user
# authorization, director and credential transport) and through nginx over
# TLS with proxy_pass and the same Basic credentials in proxy_set_header, to
# the same simulated device in Basic mode over HTTPS, which answers
# GET /vexo-cgi/page.cgi with 16 KiB. Same server threads and nginx workers;
# 32 connections.
#
#   NW_BENCH_THREADS  server threads / nginx workers (default 4)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_SECONDS  seconds per measurement (default 10)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-8}" --target deviceproxy-bench-server devicesim >/dev/null
threads=${NW_BENCH_THREADS:-4}
wrk_threads=${NW_BENCH_WRK:-4}
seconds=${NW_BENCH_SECONDS:-10}
conns=32
for tool in wrk nginx openssl node; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench deviceproxy: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. bench/common.sh
bench_setup deviceproxy
org=7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d

# Keys: the organisation CA (the tokens' signer) and the hosts' certificate.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key" 2>/dev/null
openssl req -x509 -new -key "$work/ca.key" -subj "/O=$org/CN=Org CA" -days 2 -out "$work/ca.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/host.key" -out "$work/host.pem" -subj /CN=127.0.0.1 -days 2 2>/dev/null
now=$(date +%s)
printf '[{"alg":"ES256","key":"%s","claims":{"iss":"JWTSigner","organizationId":"%s","operations":["orl_admin"],"sub":"bench","exp":%d,"iat":%d}}]' \
  "$work/ca.key" "$org" $((now + 3600)) $((now - 10)) >"$work/mint.json"
token=$(node tests/api/apihost/mint.mjs <"$work/mint.json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0])')

# The device: Basic over HTTPS, a 16 KiB page behind its authentication.
cat >"$work/fleet.json" <<JSON
{"count": 1, "rootPassword": "pass", "firstAddress": "127.$((RANDOM % 100 + 100)).$((RANDOM % 200)).1",
 "ports": {"http": 0, "https": 0},
 "variants": {"auth": "basic",
              "answers": [{"path": "/vexo-cgi/page.cgi", "method": "GET", "status": 200, "bodyBytes": 16384,
                           "contentType": "text/html"}]}}
JSON
"$build/bin/devicesim" --fleet "$work/fleet.json" --control-port 0 --info-file "$work/sim.json" >"$work/sim.out" 2>"$work/sim.err" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/sim.out" || { echo "bench deviceproxy: devicesim did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
device=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["devices"][0]; print("%s:%d" % (d["address"], d["httpsPort"]))' "$work/sim.json")
basic=$(printf 'root:pass' | base64)

ours=$(free_port); ngx=$(free_port)
"$build/bin/deviceproxy-bench-server" --port "$ours" --threads "$threads" --cert "$work/host.pem" --key "$work/host.key" \
  --ca "$work/ca.pem" --org "$org" --device "https://$device/" --user root --password pass >"$work/ours.out" & pids+=($!)
{ nginx_conf_head "$threads"; cat <<CONF
  upstream device { server $device; keepalive 32; }
  server {
    listen 127.0.0.1:$ngx ssl;
    ssl_certificate $work/host.pem; ssl_certificate_key $work/host.key;
    location /devices/BENCH/ {
      proxy_pass https://device/; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_ssl_verify off; proxy_ssl_session_reuse on;
      proxy_set_header Authorization "Basic $basic"; proxy_set_header x-vexo-user-permission "";
    }
  }
}
CONF
} >"$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" & pids+=($!)
for p in "$ours" "$ngx"; do wait_port "$p"; done
path=/devices/BENCH/vexo-cgi/page.cgi
for p in "$ours" "$ngx"; do
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H "x-vexo-user-permission: $token" "https://127.0.0.1:$p$path")
  [ "$code" = 200 ] || { echo "bench deviceproxy: port $p answered $code" >&2; exit 1; }
done

echo "# wrk -t$wrk_threads -c$conns, ${seconds}s each over TLS; ours and nginx with $threads threads each; 16 KiB device page, Basic over HTTPS"
read -r a_rps a_p99 < <(measure -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ours$path")
read -r b_rps b_p99 < <(measure -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ngx$path")
/usr/bin/python3 - "$a_rps" "$a_p99" "$b_rps" "$b_p99" <<'PY'
import sys
ours_rps, ours_p99, ref_rps, ref_p99 = map(float, sys.argv[1:])
print(f"BENCH deviceproxy-c32-rps {ours_rps:.0f} req/s reference={ref_rps:.0f} ratio={ours_rps/ref_rps:.2f} goal=>=0.7")
print(f"BENCH deviceproxy-c32-p99 {ours_p99:.3f} ms reference={ref_p99:.3f} ratio={ours_p99/ref_p99:.2f} goal=<=2")
PY
