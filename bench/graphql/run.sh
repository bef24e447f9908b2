#!/usr/bin/env bash
# The GraphQL engine beside graphql-js in the same run: parse and validate
# of the introspection query and of a 2 KiB application query against the
# device-management API's schema. Prints one BENCH line per figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j"$(nproc)" --target bench_graphql >/dev/null
export NW_NODE_MODULES=$root/tests/node_modules
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node -e "const g=require('$NW_NODE_MODULES/graphql'); process.stdout.write(g.getIntrospectionQuery())" >"$work/introspection.graphql"
schema=$root/src/api/schema/schema.graphql
docs=("introspection=$work/introspection.graphql" "app_query=$here/app_query.graphql")
"$build/bin/bench_graphql" --schema "$schema" "${docs[@]}" >"$work/ours.txt"
node "$here/js_bench.mjs" "$schema" "${docs[@]}" >"$work/theirs.txt"
# Pair the lines: "<case> <doc> <ops/s>".
# The goal is on parse + validate; the parts alone are shown for insight.
awk 'NR==FNR { ref[$1" "$2] = $3; next }
     { r = ref[$1" "$2]; goal = ($1 == "parse_validate") ? "3" : "none";
       printf "BENCH graphql.%s.%s %s ops/s reference=%s ratio=%.2f goal=%s\n", $1, $2, $3, r, $3 / r, goal }' \
  "$work/theirs.txt" "$work/ours.txt"
