#!/usr/bin/env bash
# Provisioned runs of the built binary against the simulated cloud: what the
# update track turns on, and the way out: a stop signal while an add-device
# task waits on a device that never answers ends the process within the
# stop bounds, every thread joined (under the sanitizer build: no leak
# report).
#   provisioned_run_test.sh NODEWARD CLOUDSIM DEVICESIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
devicesim=$(readlink -f "$3")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq python3 sqlite3

"$cloudsim" --write-settings "$dir/settings.json" --info-file "$dir/cloudsim.json" >"$dir/cloudsim.log" 2>&1 &
pids+=($!)
waitfor "$dir/cloudsim.log" ready || { bad "cloudsim starts"; cat "$dir/cloudsim.log"; exit 1; }
control="http://127.0.0.1:$(jq -r .controlPort "$dir/cloudsim.json")"
org=$(curl -s "$control/control/orgs" | jq -r '.organizations[0].id')
otp() { curl -s -X POST -d "{\"organization\": \"$org\"}" "$control/control/otp" | jq -r .token; }

# One simulated device in its factory set-up state, on its own ports.
https=$(freeport)
"$devicesim" --count 1 --first-address 127.77.65.1 --http-port "$(freeport)" --https-port "$https" \
  --info-file "$dir/devicesim.json" >"$dir/devicesim.log" 2>&1 &
pids+=($!)
waitfor "$dir/devicesim.log" ready || { bad "devicesim starts"; cat "$dir/devicesim.log"; exit 1; }
devices="http://127.0.0.1:$(jq -r .controlPort "$dir/devicesim.json")"
serial=$(jq -r '.devices[0].serial' "$dir/devicesim.json")

# Only 127.0.0.3 is this machine: the device on 127.77.65.1 counts as one on
# the LAN.
export NW_LOOPBACK_DEVICE_ADDRESSES=127.0.0.3
start() {
  NW_COVERAGE=true "$bin" -datadir "$d" -autoupdate=false "$@" >>"$d/out.txt" 2>&1 &
  pid=$!
  pids+=($pid)
}
provision() {  # folder args...: a data folder provisioned with -otp, its run stopped again
  d="$dir/$1"
  shift
  mkdir -p "$d"
  cp "$dir/settings.json" "$d/settings.json"
  printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
    "$(freeport)" "$(freeport)" >"$d/nodeward.json"
  start -otp "$(otp)" "$@"
  waitfor "$d/nodeward.log" "StartedNW:" || { bad "provisioned with -otp $*"; tail -20 "$d/nodeward.log"; exit 1; }
  kill -INT "$pid"; wait "$pid"; check "the provisioning run $* exits 0" "$?" 0
}

# The tracks: the build-channel firmware policies on "alpha", "nightly" and
# "experimental", the firmware feature flags on "alpha" alone.
while read -r track policies flags; do
  provision "track-$track" -track "$track"
  [ "$policies" = yes ] && want=has || want=hasnt
  $want "the build-channel policies on $track" "$d/nodeward.log" 'Created "TUZO_WEEKLY" firmware policy'
  [ "$flags" = yes ] && want=has || want=hasnt
  $want "the firmware feature flags on $track" "$d/nodeward.log" "Periodic synchronization of FW-features was started"
done <<'TRACKS'
alpha yes yes
nightly yes no
experimental-exit yes no
beta no no
TRACKS

provision data -name exit-site
hasnt "no build-channel policies on stable" "$d/nodeward.log" 'Created "TUZO_WEEKLY" firmware policy'
hasnt "no firmware feature flags on stable" "$d/nodeward.log" "Periodic synchronization of FW-features was started"

# The site scans the device's address and port; the stored site record gets
# the range while the nodeward is stopped.
site=$(sqlite3 "$d/nodeward.sqlite3" "SELECT id FROM Site LIMIT 1")
obj=$(sqlite3 "$d/nodeward.sqlite3" "SELECT hex(serializedObj) FROM Site WHERE id = '$site'")
# The records' canonical MessagePack, as the database-upgrade fixtures make it.
packed=$(PYTHONDONTWRITEBYTECODE=1 OBJ="$obj" RANGE="127.77.65.1:$https" FIXTURES="$src/../dbupgrade/fixtures" /usr/bin/python3 -c '
import os, sys
sys.path.insert(0, os.environ["FIXTURES"])
from make_fixture import pack, unpack
s = unpack(bytes.fromhex(os.environ["OBJ"]))
s["IPRanges"] = [{"id": "6f1d3c2a-8b4e-4c5d-9e6f-7a8b9c0d1e2f", "name": "sim", "ranges": [os.environ["RANGE"]]}]
print(pack(s).hex())')
sqlite3 "$d/nodeward.sqlite3" "UPDATE Site SET serializedObj = X'$packed' WHERE id = '$site'"

api=$(jq -r .Ports.API "$d/nodeward.json")
began=$(date +%s%N)
start
# The start-up figure: from the start to the local API's first answer.
poll_until "the local API's first answer" 30 '[ "$(curl -sk -o /dev/null -w "%{http_code}" "https://127.0.0.1:$api/query")" != 000 ]' 0.05
answered=$(( ($(date +%s%N) - began) / 1000000 ))
[ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$api/query")" != 000 ] \
  && ok "the local API answers (start-up figure: first API answer ${answered} ms after the start)" \
  || bad "the local API answers"
inventoried() { sqlite3 "$d/nodeward.sqlite3" "SELECT id FROM Device WHERE id = '$serial'" 2>/dev/null; }
poll_until "the simulated device in the inventory" 30 '[ -n "$(inventoried)" ]'
check "the scan finds the simulated device" "$(inventoried)" "$serial"
# From now on the device reads requests and never answers; an add-device
# task for it is stored as the API stores one and waits there.
check "the device hangs" "$(curl -s -o /dev/null -w '%{http_code}' -X PATCH -d '{"hang": true}' "$devices/devices/$serial/variants")" 200
now=$(date -u +%Y-%m-%dT%H:%M:%S.000000000Z)
task=7d2a1c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d
sqlite3 "$d/nodeward.sqlite3" "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, created_at, updated_at)
  VALUES ('$task', 10, 2, '1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f', '$serial', '{\"factoryDefaultPassword\":\"exit-pass-1\"}', 1, '$now', '$now')"
asked() {  # the task's root-password requests that the device never answered
  curl -s "$devices/devices/$serial/requests" | jq '[.[] | select(.status == 0 and (.path | endswith("/pwdgrp.cgi")))] | length'
}
# The add-device dispatcher looks for waiting tasks every 10 s.
poll_until "an add-device request the device holds" 40 '[ "$(asked)" -ge 1 ] 2>/dev/null'
[ "$(asked)" -ge 1 ] 2>/dev/null && ok "the task waits on the device" || bad "the task waits on the device: [$(asked)]"
begun=$(date +%s)
kill -TERM "$pid"; wait "$pid"; code=$?
took=$(($(date +%s) - begun))
check "a stop signal during the task exits 0" "$code" 0
# Each component has 5 s; the waits end through the root context, so the
# whole way out stays far below the sum of the bounds.
[ "$took" -le 12 ] && ok "the stop ends within the bounds (${took}s)" || bad "the stop took ${took}s"
has "the stop is logged" "$d/nodeward.log" "Stopping nodeward"
# The task's wait ended through the stop, not through its own time-out.
has "the stop ends the task's wait" "$d/nodeward.log" "root password request to device $serial failed: context canceled"
hasnt "no leak report" "$d/nodeward.log.err" "LeakSanitizer"
hasnt "no sanitizer report" "$d/nodeward.log.err" "ERROR: AddressSanitizer"
hasnt "no leak report (output)" "$d/out.txt" "LeakSanitizer"
exit $fail
