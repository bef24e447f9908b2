#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The whole site at scale: 1000 simulated devices on loopback, the simulated
# cloud and a provisioned nodeward, all in a network namespace of their own
# (lo only: the devices listen on 80 and 443, nothing leaves the machine).
# Figures:
#   - from the nodeward's start to all 1000 discovered by the range scan,
#     and the scan itself (from giving the site the range) against nmap's
#     TCP connect scan of the same addresses and ports (-sT -p80,443);
#   - from the nodeward's start to all 1000 added to the site
#     (addDevicesToSiteV2 with a root password, devices in their set-up
#     state), against what a user would do by hand: nmap's scan, then a
#     script of direct device calls, 8 devices at once, on a second fleet in
#     the same state (the root password set, the service account added, the
#     parameters read);
#   - with the 1000 site devices and 50 API clients polling `devices` (a
#     page of 50): the API's p99 against a graphql-js server answering the
#     same page (bench/api/api/js_server.mjs: node:https, graphql-http over
#     buildSchema of the API's schema, the token checked with jose);
#   - after a restart of the nodeward, how long until the app policy of
#     each of the 1000 site devices has been checked;
#   - the nodeward's resident memory and threads, idle with the 1000 site
#     devices and under the polling (absolute goals: memory, unlike time,
#     does not swing with the machine's load), with the three largest owners
#     of the memory (bench/app/site/memory.py over the process's smaps) and
#     of the threads (by name).
# The script ends non-zero when a line misses its goal.
#
#   NW_BENCH_DEVICES  devices (default 1000)
#   NW_BENCH_SECONDS  seconds of each polling measurement (default 10)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_BUILT    1: the binaries in the build folder as they are, not
#                     built first (another build's, say)
#   NW_BENCH_KEEP     a folder: the nodeward's memory map (smaps) and its
#                     threads' names, idle and under the polling, the
#                     restarted nodeward's debug log and heaptrack's file
#                     land there
#   NW_BENCH_HEAPTRACK  1: the nodeward runs under heaptrack, and the three
#                     allocation sites that held the most at the peak are
#                     printed at the end (slower: the time figures then mean
#                     little); idle: the same, but the nodeward is killed at
#                     the idle point and the run ends with the ten sites that
#                     held the most then
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../.."
if [ "${NW_BENCH_INSIDE:-}" != 1 ]; then
  [ "${NW_BENCH_BUILT:-}" = 1 ] || cmake --build "$build" -j"${NW_BENCH_JOBS:-3}" --target nodeward devicesim cloudsim >/dev/null
  for tool in nmap wrk node curl jq openssl unshare; do
    command -v "$tool" >/dev/null || { echo "bench site: $tool missing (scripts/install-deps)" >&2; exit 1; }
  done
  [ -d tests/node_modules/graphql-http ] || { echo "bench site: npm graphql-http missing (scripts/install-deps)" >&2; exit 1; }
  map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  exec unshare --net "${map[@]}" env NW_BENCH_INSIDE=1 "$0" "$build"
fi

ip link set lo up
n=${NW_BENCH_DEVICES:-1000}
seconds=${NW_BENCH_SECONDS:-10}
wrk_threads=${NW_BENCH_WRK:-4}
conns=50
export NW_NODE_MODULES=$PWD/tests/node_modules
. bench/common.sh
bench_setup site
bin=$build/bin
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# Polls a condition every 0.2 s for up to $2 seconds.
poll() {  # command seconds
  local end=$(($(date +%s) + $2))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# Starts a fleet of $n devices in their set-up state from the address $2,
# its description in $work/$1.json; returns once it is ready (its standard
# output stays open on descriptor $3).
start_fleet() {  # name first-address fd
  mkfifo "$work/$1.ready"
  "$bin/devicesim" --count "$n" --first-address "$2" --multicast off --info-file "$work/$1.json" \
    >"$work/$1.ready" 2>"$work/$1.log" &
  pids+=($!)
  eval "exec $3<\"\$work/$1.ready\""
  local line
  read -r line <&"$3" || true
  [ "$line" = ready ] || { echo "bench site: devicesim $1 did not start" >&2; cat "$work/$1.log" >&2; exit 1; }
}
start_fleet devicesim 127.77.0.1 3
# The reference's own fleet, in the same state, for the direct calls.
start_fleet refsim 127.78.0.1 4
# The fleet's addresses as one dash range per /24 (the scan's own form).
ranges=$(jq -r '.devices[].address' "$work/devicesim.json" | awk -F. '
  { net = $1 "." $2 "." $3; if (!(net in lo)) { lo[net] = $4; order[++k] = net } hi[net] = $4 }
  END { for (i = 1; i <= k; i++) printf "%s%s.%s-%s", (i > 1 ? " " : ""), order[i], lo[order[i]], hi[order[i]] }')

mkdir -p "$work/data"
"$bin/cloudsim" --write-settings "$work/data/settings.json" --info-file "$work/cloudsim.json" \
  >"$work/cloud.ready" 2>"$work/cloudsim.log" &
pids+=($!)
poll "grep -q '^ready' '$work/cloud.ready'" 30 || { echo "bench site: cloudsim did not start" >&2; cat "$work/cloudsim.log" >&2; exit 1; }
control="http://127.0.0.1:$(jq -r .controlPort "$work/cloudsim.json")"
org=$(curl -sf "$control/control/orgs" | jq -r '.organizations[0].id')
otp=$(curl -sf -X POST -d "{\"organization\": \"$org\"}" "$control/control/otp" | jq -r .token)
token=$(curl -sf -X POST -d "{\"organization\": \"$org\", \"sub\": \"bench\"}" "$control/control/tokens" | jq -r .token)
curl -sf "$control/control/orgs" | jq -r '.organizations[0].caPem' >"$work/org-ca.pem"
api_port=$(free_port)
printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
  "$api_port" "$(free_port)" >"$work/data/nodeward.json"
api="https://127.0.0.1:$api_port/query"
gql() { curl -sk --max-time 30 "$api" -H "x-vexo-user-permission: $token" -H 'Content-Type: application/json' -d "$1"; }
count() {  # selection: the total count of that selection
  gql "{\"query\": \"{ devices(input: {$1: {}, take: 1}) { totalCount } }\"}" | jq -r '.data.devices.totalCount // 0' 2>/dev/null
}

t0=$(now)
wrap=()
[ -n "${NW_BENCH_HEAPTRACK:-}" ] && wrap=(heaptrack -o "$work/heap")
NW_COVERAGE=true NW_LOOPBACK_DEVICE_ADDRESSES=127.0.0.3 "${wrap[@]}" "$bin/nodeward" -datadir "$work/data" -autoupdate=false \
  -otp "$otp" -cloudenv prod -name "bench site" >"$work/nodeward.out" 2>&1 &
nw=$!
pids+=($nw)
if [ ${#wrap[@]} -gt 0 ]; then
  poll "pgrep -P $nw -x nodeward >/dev/null" 30 || { echo "bench site: no nodeward under heaptrack" >&2; exit 1; }
  wrapper=$nw
  nw=$(pgrep -P "$wrapper" -x nodeward)
  pids+=($nw)
fi
poll "gql '{\"query\": \"{ site { id } }\"}' 2>/dev/null | jq -e .data.site.id >/dev/null 2>&1" 120 ||
  { echo "bench site: the API did not answer" >&2; tail -30 "$work/nodeward.out" >&2; exit 1; }
ready=$(since "$t0")
list=$(printf '\\"%s\\", ' $ranges)
t1=$(now)
gql "{\"query\": \"mutation { addIpRange(input: {name: \\\"fleet\\\", ipRanges: [${list%, }]}) { ipCount } }\"}" >"$work/range.json"
poll "[ \"\$(count selectionDiscovered)\" -ge $n ]" 300 ||
  { echo "bench site: $(count selectionDiscovered) of $n discovered" >&2; exit 1; }
scan=$(since "$t1")
discovered=$(since "$t0")

gql "{\"query\": \"mutation { addDevicesToSiteV2(input: {selection: {filter: {}}, factoryDefaultPassword: \\\"bench-Pass-1\\\"}) { groupId } }\"}" >"$work/add.json"
poll "[ \"\$(count selectionPartOfSite)\" -ge $n ]" 1200 ||
  { echo "bench site: $(count selectionPartOfSite) of $n added" >&2; exit 1; }
added=$(since "$t0")

# The reference scan of the same addresses and ports.
start=$(now)
nmap -sT -Pn -n --unprivileged -p 80,443 -oG "$work/nmap.txt" $(jq -r '.devices[].address' "$work/devicesim.json") >/dev/null
ref_scan=$(since "$start")
open443=$(grep -o '443/open' "$work/nmap.txt" | wc -l)
# The reference adds: root password, service account, parameters read,
# 8 devices at once, each call a curl of its own.
start=$(now)
jq -r '.devices[].address' "$work/refsim.json" | xargs -P 8 -I{} sh -c '
  curl -sf -o /dev/null "http://{}/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=bench-Pass-1&grp=root&sgrp=admin:operator:viewer:ptz" &&
  curl -sf -o /dev/null --digest -u root:bench-Pass-1 -d "action=add&user=VexoDeviceMgmt&pwd=Svc12345&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController" "http://{}/vexo-cgi/pwdgrp.cgi" &&
  curl -sf -o /dev/null --digest -u VexoDeviceMgmt:Svc12345 "http://{}/vexo-cgi/param.cgi?action=list" || echo "failed {}"' \
  >"$work/refadd.txt"
ref_add=$(since "$start")
[ ! -s "$work/refadd.txt" ] || { echo "bench site: the reference adds failed: $(head -3 "$work/refadd.txt")" >&2; exit 1; }

# 50 clients polling a page of 50 site devices, from ours and from
# graphql-js over the same answer.
body=$(/usr/bin/python3 - bench/api/api/devices_query.graphql <<'PY'
import json, sys
print(json.dumps({"query": open(sys.argv[1]).read(),
                  "variables": {"input": {"sortBy": "serial_ASC", "selectionPartOfSite": {}, "take": 50}}}))
PY
)
gql "$body" >"$work/page.json"
jq -e '.data.devices.totalCount == '"$n"' and (.data.devices.devices | length) == 50 and (has("errors") | not)' \
  "$work/page.json" >/dev/null || { echo "bench site: the page is not whole: $(head -c 500 "$work/page.json")" >&2; exit 1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
node bench/api/api/js_server.mjs src/api/schema/schema.graphql "$work/cert.pem" "$work/key.pem" "$work/org-ca.pem" "$org" \
  "$work/page.json" "$work/page.json" >"$work/ref.port" & pids+=($!)
poll "grep -q listening '$work/ref.port'" 30 || { echo "bench site: the reference server did not start" >&2; exit 1; }
ref_port=$(awk '/listening/ {print $3}' "$work/ref.port")
ref_answer=$(curl -sk "https://127.0.0.1:$ref_port/query" -H "x-vexo-user-permission: $token" -H 'Content-Type: application/json' -d "$body")
[ "$(jq -cS . <<<"$ref_answer")" = "$(jq -cS . "$work/page.json")" ] || { echo "bench site: the reference answers differently" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$nw/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$nw/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$nw/status"; }
# The memory's and the threads' owners now, as "label: owner KiB, ..." and
# "label threads: name count, ..." lines (the files stay in NW_BENCH_KEEP).
owners() {  # label
  local dir=${NW_BENCH_KEEP:-$work}
  mkdir -p "$dir"
  cat "/proc/$nw/smaps" >"$dir/smaps.$1" 2>/dev/null || true
  cat /proc/$nw/task/*/comm 2>/dev/null | sed 's/[-:#]*[0-9]*$//' | sort | uniq -c | sort -rn >"$dir/threads.$1" || true
  echo "# memory $1 (KiB, largest owners): $(/usr/bin/python3 bench/app/site/memory.py "$dir/smaps.$1" | awk 'NR <= 3' | paste -sd, | sed 's/,/, /g')"
  echo "# threads $1 (largest owners): $(awk 'NR <= 3' "$dir/threads.$1" | awk '{print $2, $1}' | paste -sd, | sed 's/,/, /g')"
}
# Idle: the adds and their inspections are done.
rss_idle=$(rss)
threads_idle=$(threads)
owners idle >"$work/owners.idle"
if [ "${NW_BENCH_HEAPTRACK:-}" = idle ]; then
  # Killed, it frees nothing: what heaptrack counts as never freed is what
  # the idle site holds.
  kill -KILL "$nw" 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  [ -z "${NW_BENCH_KEEP:-}" ] || cp "$work"/heap.* "$NW_BENCH_KEEP/"
  echo "# resident memory: $rss_idle KiB idle with $n site devices"
  cat "$work/owners.idle"
  echo "# heap held idle, largest allocation sites (heaptrack):"
  heaptrack_print -f "$work"/heap.* -p 0 -a 0 -T 0 -l 1 -n 10 -s 5 2>/dev/null | sed -n '/^MEMORY LEAKS/,$p' | head -200
  exit 0
fi
( sleep "$((seconds / 2 + 1))"; rss >"$work/rss.load"; threads >"$work/threads.load"; owners polling >"$work/owners.load" ) &
read -r ours_rps ours_p99 < <(NW_BENCH_BODY=$body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" "$api")
rss_load=$(cat "$work/rss.load")
threads_load=$(cat "$work/threads.load")
read -r ref_rps ref_p99 < <(NW_BENCH_BODY=$body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" \
  "https://127.0.0.1:$ref_port/query")
rss_after=$(rss)
peak=$(hwm)
kill -0 "$nw" || { echo "bench site: the nodeward ended" >&2; exit 1; }

heap=
if [ ${#wrap[@]} -gt 0 ]; then
  # heaptrack's file is whole once the process has ended.
  kill -TERM "$nw" 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  heap=$(heaptrack_print -f "$work"/heap.* -p 1 -a 0 -T 0 -l 0 -n 3 -s 0 2>/dev/null |
    awk '/peak memory consumed over/ { getline f; sub(/^ */, "", f); printf "%s%s %s", (k++ ? "; " : ""), $1, f }' || true)
  [ -z "${NW_BENCH_KEEP:-}" ] || cp "$work"/heap.* "$NW_BENCH_KEEP/"
fi

# A restart with the 1000 site devices: how long until the app policy of
# each has been checked (read from the debug log, which this run of the
# nodeward writes).
kill -0 "$nw" 2>/dev/null && { kill -TERM "$nw"; wait "$nw" 2>/dev/null || true; }
t2=$(now)
VEXO_NODEWARD_LOG_LEVEL=debug NW_COVERAGE=true NW_LOOPBACK_DEVICE_ADDRESSES=127.0.0.3 "$bin/nodeward" \
  -datadir "$work/data" -autoupdate=false -name "bench site" >"$work/nodeward2.out" 2>&1 &
nw=$!
pids+=($nw)
read -r first_checks checked _ first_check middle_check < <(/usr/bin/python3 bench/app/site/first_checks.py \
  "$work/data" "$work/devicesim.json" "$t2" 300)
[ -z "${NW_BENCH_KEEP:-}" ] || cp "$work"/data/nodeward.log* "$NW_BENCH_KEEP/"

echo "# $n simulated devices in a network namespace of their own; the nodeward's API answered $ready s after its start (provisioning included)"
echo "# ranges: $ranges; nmap found $open443 open 443 ports; the reference adds took $ref_add s"
echo "# $conns TLS connections polling a page of 50, wrk -t$wrk_threads, ${seconds}s each: ours $ours_rps req/s, graphql-js $ref_rps req/s"
echo "# resident memory: $rss_idle KiB idle with $n site devices, $rss_load KiB under the polling, $rss_after KiB after, peak $peak KiB"
echo "# threads: $threads_idle idle, $threads_load under the polling"
echo "# after the restart, the first app check began at $first_check s, half of them by $middle_check s"
cat "$work/owners.idle" "$work/owners.load"
[ -z "$heap" ] || echo "# heap at the peak, largest allocation sites (heaptrack): $heap"
{
  awk -v a="$discovered" 'BEGIN { printf "BENCH site-start-to-discovered %.3f s reference=none ratio=none goal=none\n", a }'
  awk -v a="$scan" -v b="$ref_scan" 'BEGIN { printf "BENCH site-discovery-scan %.3f s reference=%.3f ratio=%.3f goal=<=1.5\n", a, b, a / b }'
  awk -v a="$added" -v b="$ref_scan" -v c="$ref_add" \
    'BEGIN { printf "BENCH site-start-to-added %.3f s reference=%.3f ratio=%.3f goal=<=1.5\n", a, b + c, a / (b + c) }'
  awk -v a="$ours_p99" -v b="$ref_p99" 'BEGIN { printf "BENCH site-api-page50-p99 %.3f ms reference=%.3f ratio=%.3f goal=<=0.5\n", a, b, a / b }'
  awk -v a="$ours_rps" -v b="$ref_rps" 'BEGIN { printf "BENCH site-api-page50-rps %.0f req/s reference=%.0f ratio=%.3f goal=>=2\n", a, b, a / b }'
  if [ "$first_checks" = none ]; then
    echo "BENCH site-restart-to-app-checks 300 s reference=none ratio=none goal=<=60 (only $checked of $n checked by then)"
  else
    echo "BENCH site-restart-to-app-checks $first_checks s reference=none ratio=none goal=<=60"
  fi
  awk -v a="$rss_idle" 'BEGIN { printf "BENCH site-rss-idle %.1f MB reference=none ratio=none goal=<=60\n", a / 1024 }'
  awk -v a="$rss_load" 'BEGIN { printf "BENCH site-rss-polling %.1f MB reference=none ratio=none goal=<=100\n", a / 1024 }'
  echo "BENCH site-threads-idle $threads_idle threads reference=none ratio=none goal=<=48"
} | bench_goals
