#!/usr/bin/env bash
# The whole-site demo as a newcomer meets it, scripted: scripts/demo starts
# the simulated devices, the simulated cloud and the nodeward; the commands
# it prints are run as printed; the devices are discovered, added,
# brought to the policy and to the newer firmware that the simulated cloud
# offers, the cloud hears of them, and the system log lists the changes.
# SIGINT to the process group (Ctrl-C) stops all three, and a second start
# finds the site, its devices and its cloud again; SIGTERM to the script
# alone stops them as well.
#   site_road_test.sh DEMO BIN_DIR
set -u
demo=$(readlink -f "$1")
bin=$(readlink -f "$2")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq python3 setsid ss

count=4
# As root the devices take ports 80 and 443: their addresses are a block of
# their own.
block=$(freeblock)
export NW_BIN_DIR=$bin NW_RUN_DIR=$dir/run NW_SIMULATED_DEVICES=$count NW_SIMULATED_ADDRESS=$block.1
mkdir -p "$dir/run/data"
printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
  "$(freeport)" "$(freeport)" >"$dir/run/data/nodeward.json"

start() {  # out-file: the demo in a process group of its own, as a terminal runs it
  setsid "$demo" -autoupdate=false >"$1" 2>&1 &
  demo_pid=$!
  pids+=("$demo_pid")
  waitfor "$1" "==== the nodeward is ready" 900 || { bad "the demo gets ready"; cat "$1"; tail -30 "$dir/run/nodeward.out"; exit 1; }
}
stop_demo() {  # out-file signal target: target "-PGID" (Ctrl-C at a terminal) or the script's PID
  begun=$(date +%s)
  kill "-$2" -- "$3"
  wait "$demo_pid"
  code=$?
  # The nodeward exits 0 on the signal, and the demo with it.
  check "SIG$2 ends the demo" "$code" 0
  took=$(($(date +%s) - begun))
  # The nodeward's own stop is bounded at 15 s; the simulators end after it.
  [ "$took" -le 25 ] && ok "the stop is within the bounds (${took}s)" || bad "the stop took ${took}s"
  left=$(pgrep -g "$demo_pid" | wc -l)
  check "no process of the demo is left" "$left" 0
  [ "$left" = 0 ] || ps -o pid,args -g "$demo_pid"
  curl -s --max-time 2 "$devices/health" >/dev/null && bad "the simulated devices still run" || ok "the simulated devices stopped"
  curl -s --max-time 2 "$control/control/info" >/dev/null && bad "the simulated cloud still runs" || ok "the simulated cloud stopped"
  hasnt "the nodeward ended cleanly" "$1" "the nodeward ended with status"
}
# The indented line after a numbered step of the printed guide.
printed() {  # out-file step
  awk -v s="$2. " 'found { sub(/^  /, ""); print; exit } index($0, s) == 1 { found = 1 }' "$1"
}
# The command of a "Then look:" line of the printed guide.
look() {  # out-file label
  awk -v s="  $2:" 'index($0, s) == 1 { sub(/^  [^:]*: */, ""); print; exit }' "$1"
}
# Runs a printed command until its answer passes a jq test (up to 90 s).
until_answer() {  # name command jq-test
  for _ in $(seq 180); do
    answer=$(bash -c "$2" 2>/dev/null)
    jq -e "$3" <<<"$answer" >/dev/null 2>&1 && { ok "$1"; return 0; }
    sleep 0.5
  done
  bad "$1: last answer [$answer]"
  return 1
}

out=$dir/first.txt
start "$out"
has "a first run provisions" "$out" "first run: provisioning into the simulated cloud's organisation"
has "the site gets the fleet's range" "$out" 'the site scans the simulated devices'"' addresses: [\"$block.1-4"
api=$(sed -n 's/^  \(https:.*\/query\)$/\1/p' "$out" | head -1)
check "the API URL is printed" "$api" "https://127.0.0.1:$(jq -r .Ports.API "$dir/run/data/nodeward.json")/query"
token=$(awk '/^An admin token/ { getline; sub(/^  /, ""); print; exit }' "$out")
check "the printed token is the one in run/admin-token" "$token" "$(cat "$dir/run/admin-token")"
devices="http://127.0.0.1:$(jq -r .controlPort "$dir/run/devicesim.json")"
control="http://127.0.0.1:$(jq -r .controlPort "$dir/run/cloudsim.json")"

# 1: every simulated device is discovered, with its serial and model.
want=$(jq -c '[.devices[] | .serial] | sort' "$dir/run/devicesim.json")
until_answer "all devices are discovered" "$(printed "$out" 1)" ".data.devices.totalCount == $count"
check "the discovered serials" "$(jq -c '[.data.devices.devices[].serial] | sort' <<<"$answer")" "$want"
check "every discovered device names its model" "$(jq '[.data.devices.devices[] | select(.modelName | startswith("VEXO "))] | length' <<<"$answer")" "$count"

# 2: all of them join the site, with their firmware.
answer=$(bash -c "$(printed "$out" 2)")
jq -e '.data.addDevicesToSiteV2.groupId | length > 0' <<<"$answer" >/dev/null && ok "the add is accepted" || bad "the add: [$answer]"
until_answer "every device is part of the site" "$(look "$out" "the site's devices")" \
  "[.data.devices.devices[] | select(.firmwareVersion != null)] | length == $count"
check "the site devices' firmware is the devices' own" \
  "$(jq -c '[.data.devices.devices[] | {serial, firmwareVersion}] | sort_by(.serial)' <<<"$answer")" \
  "$(jq -c '[.devices[] | {serial, firmwareVersion}] | sort_by(.serial)' "$dir/run/devicesim.json")"

# 3: the policy reaches every device.
answer=$(bash -c "$(printed "$out" 3)")
check "the policy is connected" "$(jq -c '.data' <<<"$answer")" '{"setDevicePolicyConnections":{"__typename":"SetDevicePolicyConnectionsPayload"}}'
ssh_on() {
  for s in $(jq -r '.devices[].serial' "$dir/run/devicesim.json"); do
    curl -s "$devices/devices/$s" | jq -r '.params["Network.SSH.Enabled"]'
  done | grep -c '^yes$'
}
poll_until "SSH on on every simulated device" 60 '[ "$(ssh_on)" = "$count" ]' 0.5
check "SSH is on on every device" "$(ssh_on)" "$count"
# What the guide prints to see it shows the same.
check "the printed look at the devices shows SSH on" "$(bash -c "$(look "$out" "SSH on the devices")" | grep -c '"ssh":"yes"')" "$count"
until_answer "the policy is applied on every device" "$(look "$out" "the site's devices")" \
  "[.data.devices.devices[] | select(.policyConnections | map(select(.policy.name == \"SSH on\" and .status == \"Applied\")) | length == 1)] | length == $count"

# 4: the recommended firmware, which the simulated cloud offers for every
# model of the fleet, reaches every device.
answer=$(bash -c "$(printed "$out" 4)")
check "the firmware is selected for every device" "$(jq -c '.data' <<<"$answer")" \
  "{\"updateSiteV2\":{\"site\":{\"maxParallelFirmwareDeployments\":$count}},\"selectFirmwares\":{\"deploymentCount\":$count,\"errors\":[]}}"
newer=$(jq -c '[.devices[] | {serial, firmwareVersion: ({"12.2.41": "12.3.10", "11.11.73": "11.11.80", "10.12.220": "10.12.230"}[.firmwareVersion])}] | sort_by(.serial)' \
  "$dir/run/devicesim.json")
until_answer "the printed look shows every deployment completed" \
  "$(look "$out" "the firmware deployments") | jq -s 'map({serial, firmwareVersion, state: .firmwareDeploy.state}) | sort_by(.serial)'" \
  "map(select(.state == \"Completed\")) | length == $count"
check "every device has the newer firmware" "$(jq -c 'map({serial, firmwareVersion})' <<<"$answer")" "$newer"

# The cloud heard of the site and its devices.
[ "$(curl -s "$control/control/requests?service=heartbeatv3" | jq '[.requests[] | select(.status == 200)] | length')" -ge 1 ] &&
  ok "the cloud got a heartbeat" || bad "no heartbeat reached the cloud"
uploaded() { curl -s "$control/control/state?module=ingestion" | jq -c '[.ingestion.entities | keys[] | select(startswith("Device/")) | ltrimstr("Device/")] | sort'; }
poll_until "the devices in the simulated cloud's ingestion" 60 '[ "$(uploaded)" = "$want" ]' 0.5
check "the devices were uploaded to the cloud" "$(uploaded)" "$want"

got=$(bash -c "$(look "$out" "what the cloud received")")
jq -se '.[0] >= 1 and (.[1] | map(select(startswith("Device/"))) | length) == '"$count" <<<"$got" >/dev/null &&
  ok "the printed look at the cloud shows heartbeats and devices" || bad "the printed look at the cloud: [$got]"

# The printed look at the device metrics answers (its uploads come minutes
# after the start, later than this test runs).
got=$(bash -c "$(look "$out" "the device metrics")")
jq -e 'type == "array"' <<<"$got" >/dev/null && ok "the printed look at the device metrics answers" ||
  bad "the printed look at the device metrics: [$got]"

# The site's log, the commands' user events and the devices' warranty
# registrations reach the simulated cloud.
until_answer "the printed look at the cloud's logs and events counts each" "$(look "$out" "the cloud's logs and events")" \
  '.logEntries > 0 and .userEvents > 0 and .warrantyRegistrations > 0'

# An event posted to each site device reaches the simulated cloud through
# the device's event stream.
until_answer "the printed look at the device events counts every device" "$(look "$out" "the device events")" \
  "length == $count and all(.[]; . > 0)"

# The system log lists the changes.
until_answer "the printed system log has entries" "$(look "$out" "the system log")" '.data.systemLogs.totalCount > 0'
logs=$(curl -sk "$api" -H "x-vexo-user-permission: $token" -H 'Content-Type: application/json' \
  -d '{"query": "{ systemLogs(input: {take: 100}) { systemLogs { why } } }"}')
for why in DEVICE_DISCOVERED DEVICE_ADDED_TO_SITE POLICY_CREATED POLICY_ADDED_TO_DEVICES; do
  jq -e --arg w "$why" '[.data.systemLogs.systemLogs[] | select(.why == $w)] | length > 0' <<<"$logs" >/dev/null &&
    ok "the system log has $why" || bad "no $why in the system log: $logs"
done
# Ctrl-C at a terminal: SIGINT to the whole process group.
stop_demo "$out" INT "-$demo_pid"
# What holds passwords, keys and tokens is the owner's alone.
for f in devicesim-state.json cloudsim-state.json admin-token; do
  check "$f is owner-only" "$(stat -c %a "$dir/run/$f" 2>&1)" 600
done

# A second start: the same site, its devices and policy, and a cloud that
# still knows the site (its token checks hold).
out=$dir/second.txt
start "$out"
has "the second run finds the site" "$out" "a later run: the site provisioned earlier"
has "the range is kept" "$out" "(kept from an earlier run)"
devices="http://127.0.0.1:$(jq -r .controlPort "$dir/run/devicesim.json")"
control="http://127.0.0.1:$(jq -r .controlPort "$dir/run/cloudsim.json")"
has "the devices get their state back" "$out" "the simulated devices' state of the earlier run given back to $count of them"
check "SSH is still on on every device" "$(ssh_on)" "$count"
# The site's devices, their credentials still good, with their policy.
until_answer "the site devices are there again, reachable with their credentials" "$(look "$out" "the site's devices")" \
  "[.data.devices.devices[] | select(.status == \"OK\" and (.policyConnections | map(.policy.name) | index(\"SSH on\")))] | length == $count"
poll_until "a heartbeat after the second start" 20 \
  '[ "$(curl -s "$control/control/requests?service=heartbeatv3" | jq ".requests | length")" -ge 1 ]' 0.2
check "the cloud still accepts the site's heartbeat" \
  "$(curl -s "$control/control/requests?service=heartbeatv3" | jq -c '[.requests[0] | .status, .checks.ok]')" '[200,true]'
# A signal to the script alone stops all three too.
stop_demo "$out" TERM "$demo_pid"
exit $fail
