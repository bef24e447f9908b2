#!/usr/bin/env bash
# Firmware and an app from the simulated cloud to simulated devices through
# the built nodeward, driven through its local API as a management UI
# drives it, with the software the simulated cloud offers by default. Four
# site devices: two get the recommended firmware selected (the site's
# firmware policy deploys it at once) and report the new version, one of
# them on a firmware line whose images the nodeward checks against the
# cloud's signing key itself; one leaves the site while its image is still
# on the way and gets nothing more; one gets an app policy, and the app is
# installed and running. Meanwhile the metrics service collects the site
# devices' diagnostics, which reach the simulated gateway at the latest when
# the nodeward stops.
#   deployment_road_test.sh NODEWARD CLOUDSIM DEVICESIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
devicesim=$(readlink -f "$3")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq python3

start_cloudsim "$cloudsim"

# The demo fleet's models on their own versions, and the modular camera on
# the older line; factory set-up state, quick reboots.
https=$(freeport)
cat >"$dir/fleet.json" <<FLEET
{"count": 4, "firstAddress": "127.77.83.1", "ports": {"http": $(freeport), "https": $https},
 "variants": {"upgradeMs": 300, "restartMs": 300},
 "devices": [{"model": "P7101", "firmware": "12.2.41"}, {"model": "M5102", "firmware": "11.11.73"},
             {"model": "F4105", "firmware": "9.10.1"}, {"model": "Q9104", "firmware": "10.12.220"}]}
FLEET
"$devicesim" --fleet "$dir/fleet.json" --info-file "$dir/devicesim.json" >"$dir/devicesim.log" 2>&1 &
pids+=($!)
waitfor "$dir/devicesim.log" ready || { bad "devicesim starts"; cat "$dir/devicesim.log"; exit 1; }
devices="http://127.0.0.1:$(jq -r .controlPort "$dir/devicesim.json")"
serial() { jq -r ".devices[$1].serial" "$dir/devicesim.json"; }
upgraded=$(serial 0) leaving=$(serial 1) checked=$(serial 2) app=$(serial 3)

# What the cloud offers each model, as the software-delivery service lists it.
offered() {  # major hardware ID: its firmware version
  curl -s "$control/control/state?module=softwaredelivery" |
    jq -r --arg m "$1" '.softwaredelivery as $s | $s.firmware[$m].final[0] as $k | $s.firmwareMap[$k].firmwareVersion'
}
v_upgraded=$(offered 7A1) v_leaving=$(offered 6B2) v_checked=$(offered 5D5)
check "the cloud offers newer firmware by default" "$v_upgraded $v_leaving $v_checked" "12.3.10 11.11.80 9.10.10"
app_id=$(curl -s "$control/control/state?module=softwaredelivery" | jq -r '.softwaredelivery.supportedApps[0].id')
# The download key is the cloud's secret: it stays out of the site's logs.
secret "$(curl -s "$control/control/state?module=softwaredelivery" | jq -r '[.softwaredelivery.firmwareMap[].apiKeyToBin][0]')"

export NW_LOOPBACK_DEVICE_ADDRESSES=127.0.0.3
d=$dir/data
mkdir -p "$d"
# The metrics service at once, its rounds a minute apart (the shortest)
# and each spreading the devices over 5 s instead of the hour.
jq '. + {metricsStartDelaySeconds: 0, metricsSlotSeconds: 5}' "$dir/settings.json" >"$d/settings.json"
export WORKER_ROUND_WAIT_MIN=1 COLLECTION_PERIOD_MIN=1
api=$(freeport)
printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
  "$api" "$(freeport)" >"$d/nodeward.json"
NW_COVERAGE=true "$bin" -datadir "$d" -autoupdate=false -otp "$(otp)" >>"$d/out.txt" 2>&1 &
nw_pid=$!
pids+=($nw_pid)
poll_until "the local API's first answer" 60 '[ "$(curl -sk -o /dev/null -w "%{http_code}" "https://127.0.0.1:$api/query")" != 000 ]' 0.1

token=$(curl -s -X POST -d "{\"organization\": \"$org\", \"sub\": \"test-admin\", \"operations\": [\"orl_admin\"], \"expiresInSeconds\": 3600}" \
  "$control/control/tokens" | jq -r .token)
secret "$token"
site_devices='{ devices(input: {selectionPartOfSite: {}}) { devices { id firmwareVersion ... on VexoDevice {
  firmware { selectable { version category } } firmwareDeploy { toVersion state } } } } }'
one() {  # serial jq-path: of the site device
  jq -c --arg s "$1" ".data.devices.devices[] | select(.id == \$s) | $2" <<<"$answer"
}

# The site: up to five firmware deployments at once, its devices' range, all
# four devices added.
poll_until "the site answers" 30 '[ "$(gql "{ site { id } }" | jq -r ".data.site.id | length > 0")" = true ]' 0.2
answer=$(gql 'mutation { updateSiteV2(input: {maxParallelFirmwareDeployments: 5}) { site { maxParallelFirmwareDeployments } } }')
check "five deployments at once" "$(jq -c .data <<<"$answer")" '{"updateSiteV2":{"site":{"maxParallelFirmwareDeployments":5}}}'
answer=$(gql 'mutation($r: [String!]!) { addIpRange(input: {name: "sim", ipRanges: $r}) { ipCount } }' \
  "{\"r\": [\"127.77.83.1-4:$https\"]}")
check "the site gets the devices' range" "$(jq -c .data <<<"$answer")" '{"addIpRange":{"ipCount":4}}'
until_gql "the scan finds the four devices" '{ devices(input: {selectionDiscovered: {}}) { totalCount } }' \
  '.data.devices.totalCount == 4'
answer=$(gql 'mutation { addDevicesToSiteV2(input: {selection: {filter: {}}, factoryDefaultPassword: "deploy-Pass-1"}) { groupId } }')
jq -e '.data.addDevicesToSiteV2.groupId | length > 0' <<<"$answer" >/dev/null && ok "the add is accepted" || bad "the add: [$answer]"

# The app policy, connected to its device later.
answer=$(gql "mutation { createPolicyV2(input: {name: \"Line counter\", settings: {applicationDeploy: {applications: [$app_id]}}}) { policy { id } error { kind } } }")
policy=$(jq -r .data.createPolicyV2.policy.id <<<"$answer")
[ -n "$policy" ] && [ "$policy" != null ] && ok "the app policy is created" || bad "the app policy: [$answer]"
until_gql "every device is part of the site, with its firmware and the cloud's offer" "$site_devices" \
  ".data.devices.devices as \$d | (\$d | map(select(.firmwareVersion != null)) | length) == 4 and
   ([\$d[] | select(.id != \"$app\") | .firmware.selectable[]? | select(.category == \"RECOMMENDED\")] | length) == 3" 60
# The device that leaves: its image download (the only download then) is
# held long enough for it to be removed from the site meanwhile.
select_fw() {  # serial version
  gql 'mutation($u: [DevicesToUpgrade!]!) { selectFirmwares(input: {upgrade: $u}) { deploymentCount errors { deviceId } } }' \
    "{\"u\": [{\"on\": [\"$1\"], \"set\": \"$2\"}]}" | jq -c .data.selectFirmwares
}
curl -s -X PUT -d '{"stallMs": 6000, "times": 1}' "$control/control/faults/downloads" >/dev/null
check "the leaving device's firmware is selected" "$(select_fw "$leaving" "$v_leaving")" '{"deploymentCount":1,"errors":[]}'
poll_until "the held download" 30 '[ "$(curl -s "$control/control/faults" | jq -c ".downloads // null")" = null ]' 0.1
answer=$(gql "$site_devices")
check "its deployment has started" "$(one "$leaving" .firmwareDeploy)" "{\"toVersion\":\"$v_leaving\",\"state\":\"Started\"}"
answer=$(gql 'mutation($s: [ID!]) { removeDevicesFromSite(input: {selection: {restrict: $s}}) { __typename } }' "{\"s\": [\"$leaving\"]}")
jq -e '.errors == null' <<<"$answer" >/dev/null && ok "the device is removed from the site" || bad "the removal: [$answer]"

# The app policy for its device (its download comes after the held one).
answer=$(gql 'mutation($p: [ID!]!, $s: [ID!]) { setDevicePolicyConnections(input: {deviceSelection: {restrict: $s}, removePolicyIds: [], addPolicyIds: $p}) { __typename } }' \
  "{\"p\": [\"$policy\"], \"s\": [\"$app\"]}")
check "the app policy is connected" "$(jq -c .data <<<"$answer")" '{"setDevicePolicyConnections":{"__typename":"SetDevicePolicyConnectionsPayload"}}'

# The other two: the recommended firmware, both at once.
answer=$(gql 'mutation($u: [DevicesToUpgrade!]!) { selectFirmwares(input: {upgrade: $u}) { deploymentCount errors { deviceId } } }' \
  "{\"u\": [{\"on\": [\"$upgraded\"], \"set\": \"$v_upgraded\"}, {\"on\": [\"$checked\"], \"set\": \"$v_checked\"}]}")
check "the firmware of two devices is selected" "$(jq -c .data.selectFirmwares <<<"$answer")" '{"deploymentCount":2,"errors":[]}'

# The held download ends; the leaving device gets no upload and no record.
has_left() { grep -F "[\"$leaving\"] Deploy Firmware stops before" "$d/nodeward.log" >/dev/null; }
poll_until "the leaving device's deployment to stop" 30 'has_left' 0.2
has_left && ok "the leaving device's deployment stops" || bad "the leaving device's deployment stops: $(grep -F "$leaving" "$d/nodeward.log" | tail -5)"
uploads() {  # serial: firmware uploads the device received
  curl -s "$devices/devices/$1/requests" | jq '[.[] | select((.path | contains("firmware")) and ((.parts // []) | length > 0))] | length'
}

# Each device reports its new version; the site sees it.
active() { curl -s "$devices/devices/$1" | jq -r .firmware.active; }
poll_until "the new firmware on both devices" 90 \
  '[ "$(active "$upgraded") $(active "$checked")" = "$v_upgraded $v_checked" ]' 0.5
check "the devices run the new firmware" "$(active "$upgraded") $(active "$checked")" "$v_upgraded $v_checked"
until_gql "the site's devices report the new firmware" "$site_devices" \
  "[.data.devices.devices[] | select((.id == \"$upgraded\" and .firmwareVersion == \"$v_upgraded\") or
                                     (.id == \"$checked\" and .firmwareVersion == \"$v_checked\"))] | length == 2" 90
until_gql "both deployments are completed" "$site_devices" \
  "[.data.devices.devices[] | select(.firmwareDeploy.state == \"Completed\")] | length == 2" 30
check "one image upload each" "$(uploads "$upgraded") $(uploads "$checked")" "1 1"
# Only the older line's image is checked by the nodeward itself, with the
# cloud's key of the image's camera group.
check "the signing key is fetched from the cloud" \
  "$(curl -s "$control/control/requests?service=softwaredelivery" | jq '[.requests[] | select(.path == "/get-pub-firmware-key" and .status == 200)] | length > 0')" true

check "the leaving device got no upload" "$(uploads "$leaving")" 0
check "the leaving device runs its own firmware" "$(active "$leaving")" 11.11.73
answer=$(gql '{ devices(input: {selectionDiscovered: {}}) { devices { id isPartOfSite ... on VexoDevice { firmwareDeploy { state } } } } }')
left=$(jq -c --arg s "$leaving" '.data.devices.devices[] | select(.id == $s) | {isPartOfSite, state: .firmwareDeploy.state}' <<<"$answer")
# Its record stays as it was when it left (or went with it).
jq -e '.isPartOfSite == false and (.state == null or .state == "Started")' <<<"$left" >/dev/null &&
  ok "nothing is written back for it" || bad "nothing is written back for it: [$left]"

# The app: installed and running on its device.
app_state() { curl -s "$devices/devices/$app" | jq -r '[.apps[] | select(.name == "linecounter") | .version + " " + .status] | join(",")'; }
poll_until "the app on its device" 60 '[ "$(app_state)" = "1.2.0 Running" ]' 0.5
check "the app is installed and running" "$(app_state)" "1.2.0 Running"

# The device metrics: the round after the devices joined collects each
# one's diagnostics in its slot; what is queued goes to the gateway when
# the nodeward stops, if not before.
diagnostics() {  # serial: diagnostics requests the device answered
  curl -s "$devices/devices/$1/requests" | jq '[.[] | select(.path | contains("deviceDiagnostics/getdata.cgi"))] | length'
}
poll_until "a site device's diagnostics are collected" 150 '[ "$(diagnostics "$app")" -gt 0 ]' 1
check "the diagnostics of a site device are collected" "$([ "$(diagnostics "$app")" -gt 0 ] && echo yes)" yes
kill -TERM "$nw_pid"
wait "$nw_pid"
check "the nodeward stops cleanly" "$?" 0
gateway_devices() { curl -s "$control/control/state?module=metricsgw" | jq '.metricsgw.batchSizes | add // 0'; }
check "the gateway received device metrics" "$([ "$(gateway_devices)" -gt 0 ] && echo yes)" yes

touch "$d/nodeward.log.err"
hasnt "no sanitizer report" "$d/nodeward.log.err" "ERROR: AddressSanitizer"
hasnt "no leak report" "$d/nodeward.log.err" "LeakSanitizer"
exit $fail
