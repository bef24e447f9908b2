#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# wrk against our server (build/bin/http-bench-server, a fixed 1 KiB body)
# and against nginx answering the same body from "return 200", each on its
# own loopback port, over plain HTTP and HTTPS, in the same run. Both get
# the same number of threads (our event loops, nginx worker processes).
#
#   NW_BENCH_THREADS  server threads / nginx workers (default 4)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_SECONDS  seconds per measurement (default 10)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-8}" --target http-bench-server >/dev/null
threads=${NW_BENCH_THREADS:-4}
wrk_threads=${NW_BENCH_WRK:-4}
seconds=${NW_BENCH_SECONDS:-10}
conns=64
server=$build/bin/http-bench-server
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench http: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/nw-bench-http-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench http: nothing listens on $1" >&2
  return 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
body=$(head -c 1024 /dev/zero | tr '\0' x)

ours_http=$(free_port); ours_https=$(free_port); ngx_http=$(free_port); ngx_https=$(free_port)
"$server" --port "$ours_http" --threads "$threads" >/dev/null & pids+=($!)
"$server" --port "$ours_https" --threads "$threads" --tls "$work/cert.pem" "$work/key.pem" >/dev/null & pids+=($!)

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
  default_type text/plain;
  server { listen 127.0.0.1:$ngx_http; location / { return 200 '$body'; } }
  server {
    listen 127.0.0.1:$ngx_https ssl;
    ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 '$body'; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" & pids+=($!)
for p in "$ours_http" "$ours_https" "$ngx_http" "$ngx_https"; do wait_port "$p"; done

# Prints "<requests/s> <p99 ms>" for one URL.
measure() {
  wrk -t"$wrk_threads" -c"$conns" -d1s "$1" >/dev/null  # warm-up
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$1" | /usr/bin/python3 -c '
import re, sys
out = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors", out)
if bad: sys.stderr.write(out)
print(f"{rps:.0f} {p99:.3f}")'
}

report() {  # name ours_rps ours_p99 ref_rps ref_p99
  /usr/bin/python3 - "$@" <<'PY'
import sys
name, ours_rps, ours_p99, ref_rps, ref_p99 = sys.argv[1], *map(float, sys.argv[2:])
print(f"BENCH {name}-rps {ours_rps:.0f} req/s reference={ref_rps:.0f} ratio={ours_rps/ref_rps:.2f} goal=>=0.7")
print(f"BENCH {name}-p99 {ours_p99:.3f} ms reference={ref_p99:.3f} ratio={ours_p99/ref_p99:.2f} goal=<=2.0")
PY
}

echo "# $conns connections, wrk -t$wrk_threads, ${seconds}s each; our server and nginx with $threads threads each; 1 KiB body"
read -r a_rps a_p99 < <(measure "http://127.0.0.1:$ours_http/")
read -r b_rps b_p99 < <(measure "http://127.0.0.1:$ngx_http/")
report http "$a_rps" "$a_p99" "$b_rps" "$b_p99"
read -r c_rps c_p99 < <(measure "https://127.0.0.1:$ours_https/")
read -r d_rps d_p99 < <(measure "https://127.0.0.1:$ngx_https/")
report https "$c_rps" "$c_p99" "$d_rps" "$d_p99"
