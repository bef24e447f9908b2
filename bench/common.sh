# Shared by the benchmark scripts (sourced, not a benchmark of its own):
# a work folder cleaned up at exit with the processes started, free ports,
# and one wrk measurement.
#
#   . bench/common.sh; bench_setup apiauth   # $work, pids+=(...) for every process started
#   port=$(free_port); wait_port "$port"
#   read -r rps p99 < <(measure [wrk options] URL)   # uses $wrk_threads, $conns, $seconds

bench_setup() {
  bench_name=$1
  work=$(mktemp -d "/tmp/nw-bench-$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench $bench_name: nothing listens on $1" >&2
  return 1
}
# Prints "<requests/s> <p99 ms>"; a run with failed requests shows wrk's
# whole output on standard error.
measure() {
  wrk -t"$wrk_threads" -c"$conns" -d1s "$@" >/dev/null  # warm-up
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$@" | /usr/bin/python3 -c '
import re, sys
out = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors", out)
if bad: sys.stderr.write(out)
print(f"{rps:.0f} {p99:.3f}")'
}

# The head of an nginx configuration with $1 worker processes, its files
# under $work/nginx, up to the opening of the http block (the caller writes
# its servers and closes it).
nginx_conf_head() {
  mkdir -p "$work/nginx"
  cat <<CONF
daemon off;
master_process on;
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
CONF
}

# Passes BENCH lines on and fails (after the last) when one misses its goal:
# the goal bounds the ratio where the line has a reference, else the figure
# itself (memory, threads). Each missed line is named on standard error.
#   { echo "BENCH x 1.2 s reference=1.0 ratio=1.2 goal=<=1.5"; } | bench_goals
bench_goals() {
  awk '
    { print; fflush() }
    /^BENCH / {
      goal = ""; ratio = ""
      for (i = 5; i <= NF; i++) {
        if ($i ~ /^goal=/) goal = substr($i, 6)
        if ($i ~ /^ratio=/) ratio = substr($i, 7)
      }
      if (goal == "" || goal == "none") next
      v = (ratio != "" && ratio != "none") ? ratio : $3
      if (goal ~ /^<=/) ok = (v + 0 <= substr(goal, 3) + 0)
      else if (goal ~ /^>=/) ok = (v + 0 >= substr(goal, 3) + 0)
      else ok = 1
      if (!ok) { printf "bench: %s %s misses its goal %s\n", $2, v, goal > "/dev/stderr"; missed++ }
    }
    END { exit missed > 0 }'
}
