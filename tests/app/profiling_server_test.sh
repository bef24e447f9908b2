#!/bin/bash
# The profiling server of a foreground start with NW_PROFILING=true: a
# processor profile over curl on 127.0.0.1:6060, read by google-pprof, and
# nothing on the other addresses of the machine. Runs in a network
# namespace of its own (port 6060 is fixed), with a second interface.
# usage: profiling_server_test.sh <nodeward>
bin=$1
under_ci() { [ -n "$CI" ] && [ "$CI" != 0 ] && [ "$CI" != false ]; }
missing() { if under_ci; then echo "FAIL peer missing under CI: $1"; exit 1; fi; echo "skip: $1"; exit 77; }

if [ -z "$NW_IN_OWN_NET" ]; then
  unshare --net true 2>/dev/null || missing "no network namespaces (unshare --net)"
  for t in curl google-pprof ip objcopy; do command -v $t >/dev/null || missing "$t is not installed"; done
  exec env NW_IN_OWN_NET=1 unshare --net bash "$0" "$@"
fi

fail=0
check() { if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got [$2] want [$3]"; fail=1; fi; }
. "$(dirname "$(readlink -f "$0")")/waits.sh"
ip link set lo up
ip link add nwlan0 type veth peer name nwlan1 && ip addr add 10.99.0.1/24 dev nwlan0 && ip link set nwlan0 up && ip link set nwlan1 up
check "second interface" "$(ip -o addr show nwlan0 2>/dev/null | grep -c 10.99.0.1)" 1

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
mkdir "$dir/data"
NW_PROFILING=TRUE "$bin" -datadir "$dir/data" >"$dir/out" 2>&1 &
pid=$!
waitfor "$dir/out" "exposing pprof"
check "log line" "$(grep -c 'INFO src/app/diagnostics([0-9]*): NW_PROFILING=true, exposing pprof interface on port 6060' "$dir/out")" 1
poll_until "the profiling server on port 6060" 10 'curl -s -o /dev/null http://127.0.0.1:6060/debug/pprof/' 0.05

check "profile" "$(curl -s -m 30 -o "$dir/profile" -w '%{http_code}' 'http://127.0.0.1:6060/debug/pprof/profile?seconds=2')" 200
# Symbols without the line tables: google-pprof asks addr2line for each
# address, and addr2line reads all of a sanitized build's line tables first
# (minutes for one call).
objcopy --strip-debug "$bin" "$dir/nodeward"
out=$(google-pprof --text "$dir/nodeward" "$dir/profile" 2>&1); code=$?
check "google-pprof reads it" "$code" 0
case "$out" in *"Using local file"*) echo "ok   google-pprof output" ;; *) echo "FAIL google-pprof output: $out"; fail=1 ;; esac
check "symbol lookup" "$(curl -s -m 5 http://127.0.0.1:6060/debug/pprof/symbol)" "num_symbols: 1"
check "trace" "$(curl -s -m 5 -w ' %{http_code}' http://127.0.0.1:6060/debug/pprof/trace | tr -d '\n')" "not available 404"
for addr in 10.99.0.1 127.0.0.2; do
  check "nothing on $addr" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://$addr:6060/debug/pprof/")" 000
done
# The profiler's counts do not reach standard error (the crash file of a
# service).
check "nothing on standard error" "$(grep -c 'PROFILE: ' "$dir/out")" 0
kill -INT $pid; wait $pid; check "interrupt exit" "$?" 0
exit $fail
