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
#   NW_BENCH_IDLE     idle websocket upgrades held open for the last two
#                     figures (default 5000)
#
# The last two figures put the plain-HTTP load beside that many idle
# websocket upgrades (bench/lib/http/idle_upgrades.py) and compare with the same
# load without them: the p99 latency, and the most threads the server
# process had during the run.
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
cd "$(dirname "$0")/../../.."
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

. bench/common.sh
bench_setup http

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
body=$(head -c 1024 /dev/zero | tr '\0' x)

ours_http=$(free_port); ours_https=$(free_port); ngx_http=$(free_port); ngx_https=$(free_port)
"$server" --port "$ours_http" --threads "$threads" >/dev/null & pids+=($!)
ours_http_pid=$!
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

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# Prints "<p99 ms> <most server threads seen>" for one URL of our plain server.
loaded() {
  local samples=$work/threads.txt
  : >"$samples"
  (while threads_of "$ours_http_pid" >>"$samples" 2>/dev/null; do sleep 0.2; done) &
  local sampler=$!
  local rps p99
  read -r rps p99 < <(measure "$1")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  echo "$p99 $(sort -n "$samples" | tail -1)"
}
idle=${NW_BENCH_IDLE:-5000}
read -r quiet_p99 quiet_threads < <(loaded "http://127.0.0.1:$ours_http/")
mkfifo "$work/hold"
/usr/bin/python3 bench/lib/http/idle_upgrades.py "$ours_http" "$idle" <"$work/hold" >"$work/idle.txt" & pids+=($!)
exec 7>"$work/hold"  # the upgrades are held until this closes
for _ in $(seq 600); do grep -q ready "$work/idle.txt" && break; sleep 0.1; done
grep -q "ready $idle" "$work/idle.txt" || { echo "bench http: the idle upgrades did not open: $(cat "$work/idle.txt")" >&2; exit 1; }
read -r busy_p99 busy_threads < <(loaded "http://127.0.0.1:$ours_http/")
exec 7>&-
echo "# the same plain load with $idle idle websocket upgrades open, against without them"
/usr/bin/python3 - "$idle" "$busy_p99" "$quiet_p99" "$busy_threads" "$quiet_threads" <<'PY'
import sys
idle = sys.argv[1]
busy_p99, quiet_p99, busy_t, quiet_t = map(float, sys.argv[2:])
print(f"BENCH http-p99-{idle}-idle-upgrades {busy_p99:.3f} ms reference={quiet_p99:.3f} ratio={busy_p99/quiet_p99:.2f} goal=<=2")
print(f"BENCH http-threads-{idle}-idle-upgrades {busy_t:.0f} threads reference={quiet_t:.0f} ratio={busy_t/quiet_t:.2f} goal=<=1.5")
PY
