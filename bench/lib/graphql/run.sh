#!/usr/bin/env bash
# The GraphQL engine beside graphql-js in the same run:
#  * parse and validate of the introspection query and of a 2 KiB
#    application query against the device-management API's schema;
#  * execution of a query selecting 10 fields of 1000 objects, with the
#    document parsed and validated once, and cold;
#  * the whole server under wrk POSTing that query: graphql-bench-server
#    against a Node http server running graphql-js on the same data.
# Prints one BENCH line per figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j"$(nproc)" --target bench_graphql graphql-bench-server >/dev/null
export NW_NODE_MODULES=$root/tests/node_modules
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pair() {  # pair <goal> <theirs> <ours>: "<case> <doc> <ops/s>" lines side by side
  awk -v goal="$1" 'NR==FNR { ref[$1" "$2] = $3; next }
       { r = ref[$1" "$2]; g = (goal == "all" || $1 == goal) ? "3" : "none";
         printf "BENCH graphql.%s.%s %s ops/s reference=%s ratio=%.2f goal=%s\n", $1, $2, $3, r, $3 / r, g }' "$2" "$3"
}

node -e "const g=require('$NW_NODE_MODULES/graphql'); process.stdout.write(g.getIntrospectionQuery())" >"$work/introspection.graphql"
schema=$root/src/api/schema/schema.graphql
docs=("introspection=$work/introspection.graphql" "app_query=$here/app_query.graphql")
"$build/bin/bench_graphql" --schema "$schema" "${docs[@]}" >"$work/ours.txt"
node "$here/js_bench.mjs" "$schema" "${docs[@]}" >"$work/theirs.txt"
# The goal is on parse + validate; the parts alone are shown for insight.
pair parse_validate "$work/theirs.txt" "$work/ours.txt"

items=("items=$here/items_query.graphql")
"$build/bin/bench_graphql" --exec --schema "$here/bench_schema.graphql" "${items[@]}" >"$work/ours_exec.txt"
node "$here/js_bench.mjs" --exec "$here/bench_schema.graphql" "${items[@]}" >"$work/theirs_exec.txt"
pair all "$work/theirs_exec.txt" "$work/ours_exec.txt"

if ! command -v wrk >/dev/null; then
  echo "BENCH graphql.server skipped: wrk is not installed (scripts/install-deps)"
  exit 0
fi
# Servers start in this shell, so that cleanup knows their process IDs.
start() {  # start <log> <command...>: runs a server in the background
  "${@:2}" >"$1" 2>&1 &
  pids+=($!)
}
address() {  # address <log>: waits for the server's "listening on" line
  for _ in $(seq 100); do
    if grep -q "listening on" "$1"; then sed -n 's/.*listening on \(.*\)/\1/p' "$1"; return; fi
    sleep 0.1
  done
  echo "server did not start: $(cat "$1")" >&2
  exit 1
}
start "$work/ours_server.log" "$build/bin/graphql-bench-server" --port 0
start "$work/js_server.log" node "$here/js_server.mjs" "$here/bench_schema.graphql"
ours=$(address "$work/ours_server.log")
theirs=$(address "$work/js_server.log")
body=$(node -e "process.stdout.write(JSON.stringify({query: require('fs').readFileSync('$here/items_query.graphql','utf8')}))")
# Both answer the same.
a=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" "http://$ours/query")
b=$(curl -s -X POST -H 'Content-Type: application/json' --data "$body" "http://$theirs/query")
if [ "$a" != "$b" ]; then echo "the servers answer differently" >&2; exit 1; fi
rate() { NW_BENCH_BODY=$body wrk -t2 -c16 -d5s -s "$here/post.lua" "http://$1/query" | awk '/Requests\/sec/ { print $2 }'; }
r_ours=$(rate "$ours")
r_theirs=$(rate "$theirs")
awk -v o="$r_ours" -v t="$r_theirs" 'BEGIN { printf "BENCH graphql.server.items %s req/s reference=%s ratio=%.2f goal=3\n", o, t, o / t }'
