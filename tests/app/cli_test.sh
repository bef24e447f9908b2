#!/usr/bin/env bash
# Exit codes and files of the built binary, checked from bash.
set -u
bin=$(readlink -f "$1")
fail=0
check() { if [ "$2" != "$3" ]; then echo "FAIL $1: got [$2] want [$3]"; fail=1; else echo "ok   $1"; fi; }
. "$(dirname "$(readlink -f "$0")")/waits.sh"

out=$("$bin" -version); check "version output" "$out" "3.272.0"
"$bin" -version >/dev/null; check "version exit" "$?" 0
"$bin" --version >/dev/null; check "double dash" "$?" 0
"$bin" -nope >/dev/null 2>&1; check "unknown option exit" "$?" 2
err=$("$bin" -nope 2>&1 >/dev/null | head -2 | tr '\n' '|'); check "unknown option usage" "$err" "flag provided but not defined: -nope|Usage of nodeward:|"
"$bin" -h >/dev/null 2>&1; check "help exit" "$?" 0
# The nodeward finder, in a network namespace of its own (nothing leaves
# the machine, nothing is heard): it asks after 500 ms and prints "done" at
# an interrupt, exit 0.
if unshare --net true 2>/dev/null; then
  for opt in -d -discover; do
    out=$(mktemp)
    unshare --net "$bin" $opt >"$out" 2>/dev/null &
    p=$!
    waitfor "$out" "Send discovery request" 50
    kill -INT $p; wait $p; code=$?
    check "$opt exits 0 at an interrupt" "$code" 0
    check "$opt prints" "$(tr '\n' '|' <"$out")" "Discovering Nodewards (every 10s) ...|Send discovery request ...|done|"
    rm -f "$out"
  done
fi
# The LAN listings, in a network namespace of their own so that nothing
# leaves the machine: no multicast interface there, so nothing is heard
# within the 3 s window, nothing printed, exit 0.
if unshare --net true 2>/dev/null; then
  for opt in -mdns -ssdp; do
    out=$(unshare --net "$bin" $opt 2>/dev/null); code=$?
    check "$opt with nothing heard exits" "$code" 0
    check "$opt with nothing heard prints nothing" "$out" ""
  done
fi
if [ ! -d /run/systemd/system ]; then
  out=$("$bin" -stop 2>&1); code=$?
  check "stop without systemd exit" "$code" 255
  case "$out" in *"Failed to stop: failed to create service object, systemd is not running"*) echo "ok   stop without systemd says why" ;;
    *) echo "FAIL stop without systemd says why: $out"; fail=1 ;; esac
  NW_REGISTRY_FILE="$(mktemp -u)" "$bin" -vercheck >/dev/null 2>&1; check "vercheck with nothing installed" "$?" 0
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(cd "$dir" && "$bin" -upgradedb=40 >/dev/null 2>&1); check "upgradedb without a database" "$?" 1
# The report in the working folder, or in the one -datadir names.
(cd "$dir" && "$bin" -report >/dev/null 2>&1); check "report exit" "$?" 0
check "report archive" "$(cd "$dir" && ls nodeward_*.zip | wc -l)" 1
mkdir "$dir/data"
"$bin" -datadir "$dir/data" -report >/dev/null 2>&1; check "report in the data folder" "$(ls "$dir"/data/nodeward_*.zip | wc -l)" 1
rm -f "$dir"/nodeward_*.zip "$dir"/data/nodeward_*.zip
(cd "$dir" && "$bin" -set_proxy="http://p:3128" >/dev/null 2>&1); check "set_proxy exit" "$?" 0
check "set_proxy file" "$(cat "$dir/.vexo_nw_proxy_from_installer")" "http://p:3128"
check "set_proxy mode" "$(stat -c %a "$dir/.vexo_nw_proxy_from_installer")" 600

# A foreground start writes the golden configuration and a CRLF log. It
# binds the default ports, which a parallel test may hold on the host (the
# start would then wait for them): a network namespace of its own, with its
# loopback up, where one can.
own_net=()
if unshare --net true 2>/dev/null; then
  own_net=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
fi
mkdir "$dir/data"
NW_COVERAGE=true "${own_net[@]}" "$bin" -datadir "$dir/data" >/dev/null 2>&1 &
pid=$!
waitfor "$dir/data/nodeward.log" StartNW || { echo "FAIL the start logs StartNW"; fail=1; }
# An interrupt stops the start-up where it is: wait until the event store
# has made its tables (the start then waits for provisioning).
stored() { sqlite3 "$dir/data/nodeward.sqlite3" "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('Device','Site','Policy','LogEntry','DeviceModel','DevicePolicyConnectionSending','DeviceModelBySalesUnit')" 2>/dev/null; }
poll_until "the event store's seven tables" 30 '[ "$(stored)" = 7 ]' 0.05 || { echo "FAIL the event store makes its tables"; fail=1; }
kill -INT $pid; wait $pid; check "interrupt exit" "$?" 0
golden=$'{\n    "Ports": {\n        "API": 37443,\n        "HTTPDiscovery": 37080\n    },\n    "MaxNbrOfSiteDevices": 1000,\n    "ProxyURL": "NOT_SET",\n    "InternalListenAddress": ""\n}'
check "config golden" "$(cat "$dir/data/nodeward.json"; echo x)" "${golden}x"
check "config jq" "$(jq -r .Ports.HTTPDiscovery "$dir/data/nodeward.json")" 37080
check "config mode" "$(stat -c %a "$dir/data/nodeward.json")" 600
check "stored types" "$(stored)" 7
(cd "$dir/data" && "$bin" -upgradedb=40 >/dev/null 2>&1); check "upgradedb on the current database" "$?" 0
line=$(grep StartNW "$dir/data/nodeward.log")
check "log line CRLF" "$(printf '%s' "$line" | tail -c 1 | od -An -tx1 | tr -d ' ')" 0d
case "$line" in
  *"  INFO  [-]  [-] src/app/program("*"),  - <-> -  StartNW: 3.272.0, "*) echo "ok   log line form" ;;
  *) echo "FAIL log line form: $line"; fail=1 ;;
esac
exit $fail
