#!/usr/bin/env bash
# Provisioned runs of the built binary against the simulated cloud: what the
# update track turns on; a site driven through its local API, whose remote
# access, once its key is enabled, links it to signaling with the list of
# its devices; and the way out: a stop signal while an add-device task
# waits on a device that never answers ends the process within the stop
# bounds, every thread joined (under the sanitizer build: no leak report).
#   provisioned_run_test.sh NODEWARD CLOUDSIM DEVICESIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
devicesim=$(readlink -f "$3")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq python3

start_cloudsim "$cloudsim"

# Two simulated devices in their factory set-up state, on their own ports:
# the first joins the site, the second is the one a stop interrupts.
https=$(freeport)
"$devicesim" --count 2 --first-address 127.77.65.1 --http-port "$(freeport)" --https-port "$https" \
  --info-file "$dir/devicesim.json" >"$dir/devicesim.log" 2>&1 &
pids+=($!)
waitfor "$dir/devicesim.log" ready || { bad "devicesim starts"; cat "$dir/devicesim.log"; exit 1; }
devices="http://127.0.0.1:$(jq -r .controlPort "$dir/devicesim.json")"
member=$(jq -r '.devices[0].serial' "$dir/devicesim.json")
serial=$(jq -r '.devices[1].serial' "$dir/devicesim.json")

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

api=$(jq -r .Ports.API "$d/nodeward.json")
# The API's cost bound from the settings file: at most 50 aliased fields.
jq '. + {"apiMaxQueryAliases": 50}' "$d/settings.json" >"$d/settings.new" && mv "$d/settings.new" "$d/settings.json"
began=$(date +%s%N)
start
# The start-up figure: from the start to the local API's first answer.
poll_until "the local API's first answer" 30 '[ "$(curl -sk -o /dev/null -w "%{http_code}" "https://127.0.0.1:$api/query")" != 000 ]' 0.05
answered=$(( ($(date +%s%N) - began) / 1000000 ))
[ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$api/query")" != 000 ] \
  && ok "the local API answers (start-up figure: first API answer ${answered} ms after the start)" \
  || bad "the local API answers"

# From here on the site is driven through the local API, as a management UI
# drives it, with an administrator's token of the cloud.
token=$(curl -s -X POST -d "{\"organization\": \"$org\", \"sub\": \"test-admin\", \"operations\": [\"orl_admin\"], \"expiresInSeconds\": 3600}" \
  "$control/control/tokens" | jq -r .token)
aliased() {  # n: a query of n aliases of the site's ID
  local q="{" i
  for ((i = 0; i < $1; i++)); do q+=" a$i: site { id }"; done
  echo "$q }"
}
check "50 aliased fields are answered" "$(gql "$(aliased 50)" | jq -r '.data.a49.id | length > 0')" true
check "51 aliased fields are refused, as the settings file bounds them" \
  "$(gql "$(aliased 51)" | jq -r '[.errors[0].message, (.data == null)] | join(" ")')" \
  "The operation selects more than 50 aliased fields. true"
answer=$(gql 'mutation($r: [String!]!) { addIpRange(input: {name: "sim", ipRanges: $r}) { ipCount } }' \
  "{\"r\": [\"127.77.65.1-2:$https\"]}")
check "the site gets the devices' range" "$(jq -c .data <<<"$answer")" '{"addIpRange":{"ipCount":2}}'
until_gql "the scan finds both simulated devices" \
  '{ devices(input: {selectionDiscovered: {}}) { devices { serial } } }' \
  "[.data.devices.devices[].serial] | sort == ([\"$member\", \"$serial\"] | sort)"

# The first device joins the site.
answer=$(gql 'mutation($s: [ID!]) { addDevicesToSiteV2(input: {selection: {restrict: $s}, factoryDefaultPassword: "member-pass-1"}) { groupId } }' \
  "{\"s\": [\"$member\"]}")
jq -e '.data.addDevicesToSiteV2.groupId | length > 0' <<<"$answer" >/dev/null && ok "the add is accepted" || bad "the add: [$answer]"
until_gql "the first device is part of the site" \
  '{ devices(input: {selectionPartOfSite: {}}) { devices { serial } } }' \
  "[.data.devices.devices[].serial] == [\"$member\"]" 60

# Remote access, in its two steps: a new key, registered in the cloud, then
# confirmed. The site links to signaling and names its devices there.
site=$(gql '{ site { id } }' | jq -r .data.site.id)
check "remote access starts disabled" "$(gql '{ site { remoteAccess { status } } }' | jq -r .data.site.remoteAccess.status)" DISABLED
pub=$(gql 'mutation { enableSiteRemoteAccess(input: {}) { publicKey } }' | jq -r .data.enableSiteRemoteAccess.publicKey)
[ -n "$pub" ] && [ "$pub" != null ] && ok "a remote-access key is made" || bad "a remote-access key is made"
curl -s -X POST -d "$(jq -nc --arg t "$site" --arg k "$pub" '{targetId: $t, publicKey: $k}')" \
  "$control/control/signaling/targets" >/dev/null
answer=$(gql 'mutation($k: String) { enableSiteRemoteAccess(input: {registeredPublicKey: $k}) { publicKey } }' \
  "$(jq -nc --arg k "$pub" '{k: $k}')")
check "the key is confirmed" "$(jq -c .data <<<"$answer")" '{"enableSiteRemoteAccess":{"publicKey":null}}'
until_gql "remote access is online" '{ site { remoteAccess { status } } }' '.data.site.remoteAccess.status == "ENABLED_ONLINE"'
signaling() { curl -s "$control/control/state?module=signaling" | jq -c ".signaling | $1"; }
until_signaling() {  # what jq-condition: waits for the simulated cloud's signaling records
  local cond=$2  # seen by the condition that poll_until runs
  if poll_until "$1" 30 '[ "$(signaling "$cond")" = true ]'; then ok "$1"; else bad "$1: $(signaling .)"; fi
}
until_signaling "the site's signaling link is open" "[.targets[] | select(.open) | .targetId] == [\"$site\"]"
# The device joined before the link: it is named as it joined.
until_signaling "the link names the device that joined" \
  "[.secondTierDevices[] | {operation, devices}] == [{operation: \"add\", devices: [\"$member\"]}]"
# From now on the second device reads requests and never answers; its
# add-device task waits there.
check "the device hangs" "$(curl -s -o /dev/null -w '%{http_code}' -X PATCH -d '{"hang": true}' "$devices/devices/$serial/variants")" 200
answer=$(gql 'mutation($s: [ID!]) { addDevicesToSiteV2(input: {selection: {restrict: $s}, factoryDefaultPassword: "exit-pass-1"}) { groupId } }' \
  "{\"s\": [\"$serial\"]}")
jq -e '.data.addDevicesToSiteV2.groupId | length > 0' <<<"$answer" >/dev/null && ok "the second add is accepted" || bad "the second add: [$answer]"
asked() {  # the task's root-password requests that the device never answered
  # (not the inspection's credential check, which the restart also makes)
  curl -s "$devices/devices/$serial/requests" |
    jq '[.[] | select(.status == 0 and (.path | endswith("/pwdgrp.cgi")) and (.target | contains("action=get") | not))] | length'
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

# A restart dials the link at once, with the site's devices as the
# existing list (the second device still hangs: its inspection waits, and
# the stop ends that wait too).
curl -s -X DELETE "$control/control/signaling" >/dev/null
start
until_signaling "the restarted site links to signaling" "[.targets[] | select(.open) | .targetId] == [\"$site\"]"
until_signaling "the link names the site's devices" \
  "[.secondTierDevices[] | {operation, devices}] == [{operation: \"existing\", devices: [\"$member\"]}]"
begun=$(date +%s)
kill -INT "$pid"; wait "$pid"; check "the restarted run exits 0" "$?" 0
took=$(($(date +%s) - begun))
[ "$took" -le 12 ] && ok "its stop ends within the bounds (${took}s)" || bad "its stop took ${took}s"
exit $fail
