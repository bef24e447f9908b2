#!/usr/bin/env bash
# From bench/run (argument: the build folder).
# The management UI's device list through the whole local API: the devices
# query (about 40 fields, with policyConnections, firmware and warranty)
# over 1000 site devices with 5 policies connected to all of them, on the
# real registry and event store, over TLS with the permission-token check
# and the host's middleware; wrk POSTing at 8 connections. Reference in the
# same run: a Node server (node:https, graphql-http's createHandler on
# graphql-js 16 over buildSchema of the API's schema, the token checked with
# jose) whose root value holds the answers captured once from the nodeward,
# so graphql-js only executes and serialises. Two figures: all 1000 devices,
# and a page of 50 (take 50).
#
#   NW_BENCH_THREADS  server threads (default 4)
#   NW_BENCH_WRK      wrk threads (default 4)
#   NW_BENCH_SECONDS  seconds per measurement (default 10)
#   NW_BENCH_ROUNDS   measurements of each server, taken in turn (default 3)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../../build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../.."
cmake --build "$build" -j"${NW_BENCH_JOBS:-8}" --target api-bench-server >/dev/null
threads=${NW_BENCH_THREADS:-4}
wrk_threads=${NW_BENCH_WRK:-4}
seconds=${NW_BENCH_SECONDS:-10}
conns=8
for tool in wrk openssl node curl; do
  command -v "$tool" >/dev/null || { echo "bench api: $tool missing (scripts/install-deps)" >&2; exit 1; }
done
export NW_NODE_MODULES=$PWD/tests/node_modules
[ -d "$NW_NODE_MODULES/graphql-http" ] || { echo "bench api: npm graphql-http missing (scripts/install-deps)" >&2; exit 1; }

. bench/common.sh
bench_setup api

org=7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key" 2>/dev/null
openssl req -x509 -new -key "$work/ca.key" -subj "/O=$org/CN=Org CA" -days 2 -out "$work/ca.pem" 2>/dev/null
exp=$(( $(date +%s) + 3600 ))
token=$(echo "[{\"alg\": \"ES256\", \"key\": \"$work/ca.key\", \"claims\": {\"iss\": \"JWTSigner\",
  \"organizationId\": \"$org\", \"operations\": [\"orl_admin\"], \"sub\": \"bench\", \"exp\": $exp}}]" |
  node tests/api/apihost/mint.mjs | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0])')

ours_port=$(free_port)
mkdir -p "$work/data"
"$build/bin/api-bench-server" --port "$ours_port" --threads "$threads" --tls "$work/cert.pem" "$work/key.pem" \
  --org-ca "$work/ca.pem" --org "$org" --data "$work/data" --devices 1000 --policies 5 >/dev/null & pids+=($!)
wait_port "$ours_port"

body() {  # body <take>: the POST body of the device-list query
  /usr/bin/python3 - "$here/devices_query.graphql" "$1" <<'PY'
import json, sys
q = open(sys.argv[1]).read()
inp = {"sortBy": "serial_ASC", "selectionPartOfSite": {}}
if sys.argv[2] != "0":
    inp["take"] = int(sys.argv[2])
print(json.dumps({"query": q, "variables": {"input": inp}}))
PY
}
all_body=$(body 0)
page_body=$(body 50)
post() { curl -sk -H "x-vexo-user-permission: $token" -H 'Content-Type: application/json' --data-binary @- "$1"; }
echo "$all_body" | post "https://127.0.0.1:$ours_port/query" >"$work/all.json"
echo "$page_body" | post "https://127.0.0.1:$ours_port/query" >"$work/page.json"
/usr/bin/python3 - "$work/all.json" "$work/page.json" <<'PY' || { echo "bench api: the nodeward's answers are not whole" >&2; exit 1; }
import json, sys
a, p = (json.load(open(f)) for f in sys.argv[1:])
assert "errors" not in a and "errors" not in p, (a.get("errors"), p.get("errors"))
assert a["data"]["devices"]["totalCount"] == 1000 and len(a["data"]["devices"]["devices"]) == 1000
assert len(p["data"]["devices"]["devices"]) == 50
assert len(a["data"]["devices"]["devices"][0]["policyConnections"]) == 5
PY

ref_port_file=$work/ref.port
node "$here/js_server.mjs" src/api/schema/schema.graphql "$work/cert.pem" "$work/key.pem" "$work/ca.pem" "$org" \
  "$work/all.json" "$work/page.json" >"$ref_port_file" & pids+=($!)
for _ in $(seq 100); do grep -q listening "$ref_port_file" && break; sleep 0.1; done
ref_port=$(awk '/listening/ {print $3}' "$ref_port_file")
wait_port "$ref_port"
# Both answer the same bytes' meaning, and both refuse a request without a token.
/usr/bin/python3 - "$work/all.json" <(echo "$all_body" | post "https://127.0.0.1:$ref_port/query") <<'PY' || { echo "bench api: the reference answers differently" >&2; exit 1; }
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:])
assert a == b, "answers differ"
PY
for p in "$ours_port" "$ref_port"; do
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary "$page_body" "https://127.0.0.1:$p/query")
  [ "$code" = 401 ] || { echo "bench api: a request without a token got $code on port $p" >&2; exit 1; }
done

report() {  # name ours_rps ours_p99 ref_rps ref_p99 rps_goal
  /usr/bin/python3 - "$@" <<'PY'
import sys
name, ours_rps, ours_p99, ref_rps, ref_p99, goal = sys.argv[1], *map(float, sys.argv[2:6]), sys.argv[6]
print(f"BENCH {name}-rps {ours_rps:.0f} req/s reference={ref_rps:.0f} ratio={ours_rps/ref_rps:.2f} goal=>={goal}")
print(f"BENCH {name}-p99 {ours_p99:.3f} ms reference={ref_p99:.3f} ratio={ours_p99/ref_p99:.2f} goal=<=1.0")
PY
}

rounds=${NW_BENCH_ROUNDS:-3}
echo "# $conns TLS connections, wrk -t$wrk_threads, ${seconds}s each; our host with $threads threads, Node single-threaded"
echo "# answers: $(wc -c <"$work/all.json") bytes for 1000 devices, $(wc -c <"$work/page.json") bytes for 50"
echo "# $rounds rounds, the servers in turn; each figure is the median of its rounds"
: >"$work/oa"; : >"$work/ra"; : >"$work/op"; : >"$work/rp"
for _ in $(seq "$rounds"); do
  NW_BENCH_BODY=$all_body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ours_port/query" >>"$work/oa"
  NW_BENCH_BODY=$all_body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ref_port/query" >>"$work/ra"
  NW_BENCH_BODY=$page_body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ours_port/query" >>"$work/op"
  NW_BENCH_BODY=$page_body measure -s bench/lib/graphql/post.lua -H "x-vexo-user-permission: $token" "https://127.0.0.1:$ref_port/query" >>"$work/rp"
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR] = $k} END {print v[int((NR + 1) / 2)]}'; }
report api-devices-1000 "$(median "$work/oa" 1)" "$(median "$work/oa" 2)" "$(median "$work/ra" 1)" "$(median "$work/ra" 2)" 2.0
report api-devices-page50 "$(median "$work/op" 1)" "$(median "$work/op" 2)" "$(median "$work/rp" 1)" "$(median "$work/rp" 2)" 1.0
