#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# wrk at 64 TLS connections: a GET through the local API host's whole layer
# chain (gzip, CORS, OPTIONS, user authorization, activity logging) to a
# handler answering a fixed 200-byte JSON body, once with an RS256 and once
# with an ES256 permission token (python3-jwt, organisation CAs made by
# openssl), against nginx answering the same body with "return 200" over
# TLS on another loopback port, in the same run.
#
#   NW_BENCH_THREADS  server threads / nginx workers (default 4)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_SECONDS  seconds per measurement (default 10)
#   NW_BENCH_ROUNDS   measurements of each server, taken in turn (default 3)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-8}" --target apiauth-bench-server >/dev/null
threads=${NW_BENCH_THREADS:-4}
wrk_threads=${NW_BENCH_WRK:-4}
seconds=${NW_BENCH_SECONDS:-10}
conns=64
server=$build/bin/apiauth-bench-server
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench apiauth: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import jwt, cryptography' || { echo "bench apiauth: python3-jwt missing" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. bench/common.sh
bench_setup apiauth

org=7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key" 2>/dev/null
for k in rsa ec; do
  openssl req -x509 -new -key "$work/$k.key" -subj "/O=$org/CN=Org CA" -days 2 -out "$work/$k.pem" 2>/dev/null
done
exp=$(( $(date +%s) + 3600 ))
claims="{\"iss\": \"JWTSigner\", \"organizationId\": \"$org\", \"operations\": [\"orl_admin\"], \"sub\": \"bench\", \"exp\": $exp}"
tokens=$(echo "[{\"alg\": \"RS256\", \"key\": \"$work/rsa.key\", \"claims\": $claims},
               {\"alg\": \"ES256\", \"key\": \"$work/ec.key\", \"claims\": $claims}]" |
  /usr/bin/python3 tests/api/apihost/mint_py.py)
rs256=$(echo "$tokens" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0])')
es256=$(echo "$tokens" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[1])')

# The body our handler answers, for nginx to answer too.
body='{"data":{"site":{"id":"7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d","pad":"'
body+=$(head -c $((200 - ${#body} - 4)) /dev/zero | tr '\0' x)'"}}}'

rsa_port=$(free_port); ec_port=$(free_port); ngx_port=$(free_port)
"$server" --port "$rsa_port" --threads "$threads" --tls "$work/cert.pem" "$work/key.pem" --org-ca "$work/rsa.pem" --org "$org" >/dev/null & pids+=($!)
"$server" --port "$ec_port" --threads "$threads" --tls "$work/cert.pem" "$work/key.pem" --org-ca "$work/ec.pem" --org "$org" >/dev/null & pids+=($!)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$ngx_port ssl;
    ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 '$body'; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" & pids+=($!)
for p in "$rsa_port" "$ec_port" "$ngx_port"; do wait_port "$p"; done

# The chain really checks: without the token 401, with it the body.
check() {
  local code
  code=$(curl -sk -o /dev/null -w '%{http_code}' "$@")
  echo "$code"
}
[ "$(check "https://127.0.0.1:$rsa_port/query")" = 401 ] || { echo "bench apiauth: no token was not refused" >&2; exit 1; }
[ "$(check -H "x-vexo-user-permission: $rs256" "https://127.0.0.1:$rsa_port/query")" = 200 ] || { echo "bench apiauth: the RS256 token was refused" >&2; exit 1; }
[ "$(check -H "x-vexo-user-permission: $es256" "https://127.0.0.1:$ec_port/query")" = 200 ] || { echo "bench apiauth: the ES256 token was refused" >&2; exit 1; }

report() {  # name ours_rps ours_p99 ref_rps ref_p99
  /usr/bin/python3 - "$@" <<'PY'
import sys
name, ours_rps, ours_p99, ref_rps, ref_p99 = sys.argv[1], *map(float, sys.argv[2:])
print(f"BENCH {name}-rps {ours_rps:.0f} req/s reference={ref_rps:.0f} ratio={ours_rps/ref_rps:.2f} goal=>=0.6")
print(f"BENCH {name}-p99 {ours_p99:.3f} ms reference={ref_p99:.3f} ratio={ours_p99/ref_p99:.2f} goal=report")
PY
}

rounds=${NW_BENCH_ROUNDS:-3}
echo "# $conns TLS connections, wrk -t$wrk_threads, ${seconds}s each; our host and nginx with $threads threads each; 200-byte JSON"
echo "# $rounds rounds, the three servers in turn; each figure is the median of its rounds"
: >"$work/n"; : >"$work/r"; : >"$work/e"
for _ in $(seq "$rounds"); do
  measure "https://127.0.0.1:$ngx_port/query" >>"$work/n"
  measure -H "x-vexo-user-permission: $rs256" "https://127.0.0.1:$rsa_port/query" >>"$work/r"
  measure -H "x-vexo-user-permission: $es256" "https://127.0.0.1:$ec_port/query" >>"$work/e"
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR] = $k} END {print v[int((NR + 1) / 2)]}'; }
report apiauth-rs256 "$(median "$work/r" 1)" "$(median "$work/r" 2)" "$(median "$work/n" 1)" "$(median "$work/n" 2)"
report apiauth-es256 "$(median "$work/e" 1)" "$(median "$work/e" 2)" "$(median "$work/n" 1)" "$(median "$work/n" 2)"
