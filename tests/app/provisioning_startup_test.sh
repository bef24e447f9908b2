#!/usr/bin/env bash
# The start-up up to provisioning, driven from bash: the built nodeward
# against the simulated cloud, each run in its own data folder with free
# ports in "nodeward.json".
#   provisioning_startup_test.sh NODEWARD CLOUDSIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq socat python3 sqlite3

serving() {  # the provisioning API answers on $api
  poll_until "the provisioning API on port $api" 30 \
    '[ "$(curl -sk -o /dev/null -w "%{http_code}" "https://127.0.0.1:$api/info")" = 401 ]'
}

start_cloudsim "$cloudsim"
# Its one organisation has a UUID for its ID, as the cloud issues them (the
# cloud task loops take the IDs for UUIDs).
[[ "$org" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] &&
  ok "cloudsim's organisation ID is a UUID" || bad "cloudsim's organisation ID is a UUID: [$org]"

# A data folder with the simulated cloud's settings and free ports.
newdata() {  # sets d, api, disc
  d="$dir/$1"
  mkdir -p "$d"
  cp "$dir/settings.json" "$d/settings.json"
  api=$(freeport)
  disc=$(freeport)
  printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
    "$api" "$disc" >"$d/nodeward.json"
}
start() {  # data args...
  local d=$1
  shift
  # As the service manager starts it (INVOCATION_ID): standard error goes
  # to the crash file; NW_COVERAGE keeps it in the foreground.
  INVOCATION_ID=nw-test NW_COVERAGE=true "$bin" -datadir "$d" -autoupdate=false "$@" >"$d/out.txt" 2>&1 &
  pid=$!
  pids+=($pid)
}

# 1. Unprovisioned: the provisioning API answers behind the PIN, and
#    provisions through it.
newdata unprovisioned
start "$d"
serving && ok "provisioning API served" || bad "provisioning API served"
check "info with the PIN" "$(curl -sk -o /dev/null -w '%{http_code}' -u root:7395 "https://127.0.0.1:$api/info")" 200
check "info without the PIN" "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$api/info")" 401
check "info with a wrong PIN" "$(curl -sk -o /dev/null -w '%{http_code}' -u root:1234 "https://127.0.0.1:$api/info")" 401
token=$(otp)
code=$(curl -sk -o "$d/answer.json" -w '%{http_code}' -u root:7395 -H 'Content-Type: application/json' \
  -d "{\"otp\": \"$token\", \"cloudEnv\": \"prod\", \"siteName\": \"bash\"}" "https://127.0.0.1:$api/provision/otp")
check "provisioned through the API" "$code" 200
waitfor "$d/nodeward.log" "StartedNW:" || bad "provisioned start-up reached its end"
has "provisioned start-up" "$d/nodeward.log" 'Controller is provisioned in "prod"'
hasnt "every provisioned step is in this build" "$d/nodeward.log" "not in this build: "
hasnt "the local API is wired" "$d/nodeward.log" "not in this build: serve the local API"
hasnt "the token is never logged" "$d/nodeward.log" "$token"
# The local API took the port over: the PIN opens nothing there.
check "the provisioning API is gone" "$(curl -sk -o /dev/null -w '%{http_code}' -u root:7395 "https://127.0.0.1:$api/info")" 401
check "the device proxy asks for a token" "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$api/devices/ACCC8E000001/")" 401
check "onboarding asks for a token" "$(curl -sk -o /dev/null -w '%{http_code}' -d '{"action":"status"}' "https://127.0.0.1:$api/onboard")" 401
kill -INT "$pid"; wait "$pid"; check "interrupt after provisioning exits 0" "$?" 0

# 2. Unprovisioned and interrupted while waiting: the log closes, exit 0.
newdata interrupted
start "$d"
serving || bad "provisioning API served (2)"
kill -INT "$pid"; wait "$pid"; check "interrupt while waiting exits 0" "$?" 0
has "the stop is logged" "$d/nodeward.log" "Stopping nodeward"
hasnt "nothing provisioned started" "$d/nodeward.log" "Controller is provisioned"

# 3. A one-time token on the command line: provisioned without serving the
#    API, then the site handler, the system log, the heartbeat and the
#    cloud senders start (the entity publisher every second here).
newdata otp
start "$d" -otp "$(otp)" -name cli-site -deltapublishtimeoute 1
waitfor "$d/nodeward.log" "StartedNW:" || bad "provisioned with -otp"
hasnt "-otp serves no provisioning API" "$d/nodeward.log" "serving provisioning api"
has "-otp provisioned" "$d/nodeward.log" 'Controller is provisioned in "prod"'
for step in "make, initialise and start the site handler" "start the system log" "start the cloud side" \
  "take the site's digital-signature handler" "the entity publisher" "the warranty handler's cloud side" \
  "the user-event handler" "the log publisher" "publish the test entries" "start the log publisher" \
  "the cloud task push and pull loops" "start the cloud task loops" "make the policy engine" \
  "make and start the device model catalogue" "the crash report to the cloud" \
  "make the device authentication observer" "make the device API handlers" "make and start the device registry" \
  "make the core settings and register their handlers" "start the resource watchdog" \
  "make the device-account handler" \
  "the device registry's routines: the discovery loop, the inspection triggers and the site pacer" \
  "the device registry's discovery rounds for the deviceDiscoveryResult subscription and triggerDeviceDiscovery"; do
  hasnt "wired: $step" "$d/nodeward.log" "not in this build: $step"
done
sql() { sqlite3 "$d/nodeward.sqlite3" "$1" 2>/dev/null; }
# The heartbeats reach the simulated cloud, framed as its checks want.
heartbeats() {  # service: "<count> <all checks ok> <all answered 200>" of this site's requests
  curl -s "$control/control/requests?service=$1" | jq -r --arg site "$site" '[.requests[] |
    select(any(.headers[]; .[0] == "X-Vexo-Pal-Site-Id" and .[1] == $site))] |
    "\(length) \(all(.checks.ok)) \(all(.status == 200))"'
}
site=$(sql "SELECT id FROM Site LIMIT 1")
for service in heartbeat heartbeatv3; do
  poll_until "the first $service in the simulated cloud" 30 '[ "$(heartbeats $service | cut -d" " -f1)" -ge 1 ] 2>/dev/null'
  got=$(heartbeats $service)
  [ "${got%% *}" -ge 1 ] 2>/dev/null && ok "the $service reaches cloudsim" || bad "the $service reaches cloudsim: [$got]"
  check "the site's ${service}s pass cloudsim's checks and are answered 200" "${got#* }" "true true"
done
# The site handler keeps the alive time and follows the heartbeat's
# connection state.
[ -n "$(sql "SELECT value FROM bucket WHERE key = 'site.aliveTime'")" ] && ok "the site's alive time is stored" ||
  bad "the site's alive time is stored"
has "the heartbeat connects the site" "$d/nodeward.log" "Connected to cloud"
has "the V3 heartbeat is logged" "$d/nodeward.log" "[heartbeat]: heartbeat v3 published successfully"
# The entity publisher uploads the site record to the ingestion service,
# the log publisher the in-memory log to the logs service.
entity() { curl -s "$control/control/state?module=ingestion" | jq -r --arg k "Site/$site" '.ingestion.entities[$k].EntityID // empty'; }
poll_until "the site in the simulated cloud's ingestion" 30 '[ -n "$(entity)" ]'
check "the entity publisher uploads the site" "$(entity)" "$site"
for service in ingestion logs; do
  poll_until "the first $service upload in the simulated cloud" 30 '[ "$(heartbeats $service | cut -d" " -f1)" -ge 1 ] 2>/dev/null'
  got=$(heartbeats $service)
  check "the site's $service uploads pass cloudsim's checks" "${got#* }" "true true"
done
logged() { curl -s "$control/control/requests?service=logs" | jq -r '[.requests[].body.logs[].message] | any(startswith("StartedNW: "))'; }
# The start-up's lines may ride in a later batch than the first upload.
poll_until "the start-up's lines in the simulated cloud's logs" 30 '[ "$(logged)" = true ]'
check "the log publisher ships the start-up's lines" "$(logged)" true
has "the catalogue runs" "$d/nodeward.log" "Starting devicemodel service"
rows() {  # table: the stored records as JSON, one a line, in key order
  sql "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM $1 ORDER BY id" |
    /usr/bin/python3 "$src/../storage/types/rows.py" | cut -d' ' -f3-
}
poll_until "the stored site record connected" 30 '[ "$(rows Site | jq -r .HasInternetConnection)" = true ]'
check "the site record is connected" "$(rows Site | jq -r .HasInternetConnection)" true
# The local API serves the device-management API on the API port, behind
# the user authorization, with the simulated cloud's permission tokens.
viewer=$(curl -s -X POST -d "{\"organization\": \"$org\", \"sub\": \"demo-viewer\", \"operations\": [\"orl_viewer\"], \"expiresInSeconds\": 60}" \
  "$control/control/tokens" | jq -r .token)
gql() {  # token query: the answer of POST /query
  curl -sk -H 'Content-Type: application/json' -H "x-vexo-user-permission: $1" -d "$(jq -cn --arg q "$2" '{query: $q}')" \
    "https://127.0.0.1:$api/query"
}
check "the local API answers about" "$(gql "$viewer" '{ about { schemaVersion } }')" '{"data":{"about":{"schemaVersion":"10.0.2"}}}'
check "a viewer may not restart the nodeward" "$(gql "$viewer" 'mutation { restartNodeward { __typename } }' | jq -c '.errors[0].extensions')" \
  '{"status":403,"code":"FORBIDDEN"}'
admin=$(curl -s -X POST -d "{\"organization\": \"$org\", \"sub\": \"demo-admin\", \"operations\": [\"orl_admin\"], \"expiresInSeconds\": 60}" \
  "$control/control/tokens" | jq -r .token)
check "the app mutations reach the deployer" \
  "$(gql "$admin" 'mutation { removeApplication(input: {removeApps: [{deviceIds: ["X"], appId: 7}]}) { __typename } }' |
    jq -r '(.errors[0].message // "") | test("not in this build") | not')" true
check "removePolicy reaches the policy engine" \
  "$(gql "$admin" 'mutation { removePolicy(input: {id: "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}) { id } }' | jq -r '.errors[0].message')" \
  'policy with ID "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b" cannot be removed. It does not exist'
check "the system summary reads the registry" "$(gql "$viewer" '{ systemSummary { deviceTotalCount unstableDevices } }' | jq -c .data.systemSummary)" \
  '{"deviceTotalCount":0,"unstableDevices":0}'
check "the deployer answers its firmware policy rules" "$(gql "$viewer" '{ firmwarePolicies { rule } }' | jq -c '.data.firmwarePolicies | type')" \
  '"array"'
check "the tasks query reads the registry" "$(gql "$viewer" '{ tasks(input: {}) { totalCount } }' | jq -c .data.tasks)" '{"totalCount":0}'
check "taskGroup reads the task store" \
  "$(gql "$viewer" '{ taskGroup(input: {groupID: "0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}) { size } }' | jq -r '.errors[0].message')" \
  "error getting group summary from db, group ID could not be found"
check "the site query reads the site record" "$(gql "$viewer" '{ site { id updateTrack maxConfigurableParallelFirmwareDeployments } }' |
  jq -c '[.data.site.id == "'"$(rows Site | jq -r .ID)"'", .data.site.maxConfigurableParallelFirmwareDeployments]')" '[true,100]'
check "the devices query reads the registry" "$(gql "$viewer" '{ devices(input: {selectionPartOfSite: {}}) { totalCount } }' |
  jq -c .data.devices)" '{"totalCount":0}'
check "no token is refused" "$(curl -sk -o /dev/null -w '%{http_code}' -d '{}' "https://127.0.0.1:$api/query")" 401
check "the playground is not served" "$(curl -sk -o /dev/null -w '%{http_code}' -H "x-vexo-user-permission: $viewer" "https://127.0.0.1:$api/")" 404
begun=$(date +%s)
kill -INT "$pid"; wait "$pid"; check "interrupt after -otp exits 0" "$?" 0
took=$(($(date +%s) - begun))
[ "$took" -le 16 ] && ok "every step stopped within the bound (${took}s)" || bad "the stop took ${took}s"
has "the stop is logged (3)" "$d/nodeward.log" "Stopping nodeward"
# Started again on another track: the system log is running before the
# version is written, so it records the new version.
before=$(rows Site | jq -r .SiteVersion)
start "$d" -track beta
waitfor "$d/nodeward.log" "StartedNW: " 300 2 || bad "the second start reaches its end"
after=$(rows Site | jq -r .SiteVersion)
check "the second start writes the track into the version" "$after" "${before%%-*}-beta"
update() { rows LogEntry | jq -c 'select(.Why == 20) | [.What.oldVersion, .What.newVersion]'; }
poll_until "the version change in the stored system log" 30 '[ -n "$(update)" ]'
check "the system log records the new version" "$(update)" "[\"$before\",\"$after\"]"
kill -INT "$pid"; wait "$pid"; check "interrupt after the second start exits 0" "$?" 0
# What the previous run left on its standard error is reported to the
# cloud at the next start; then a test publication of the command line is
# sent once and ends the run.
printf 'panic: a crash of the last run\n\nstack 1\nstack 2\n' >"$d/nodeward.log.err"
start "$d" -publish_log "a test line"
wait "$pid"; check "a test log entry ends the run with 0" "$?" 0
crash=$(curl -s "$control/control/requests?service=uploader" |
  jq -r '[.requests[] | select(.path | startswith("/panic/")) | .body] | join("|")')
check "the previous run's crash reaches the uploader" "$crash" $'panic: a crash of the last run\n\nstack 1\nstack 2'
has "the crash is logged at the next start" "$d/nodeward.log" "Detected redirected stderr file"
testlog=$(curl -s "$control/control/requests?service=logs" |
  jq -r '[.requests[].body.logs[] | select(.caller == "TEST LOG PUBLISHER") | .message] | join(",")')
check "the test log entry reaches the logs service" "$testlog" "a test line"
start "$d" -publish_panic "a test crash"
wait "$pid"; check "a test crash report ends the run with 0" "$?" 0
panics=$(curl -s "$control/control/state?module=uploader" | jq -r '[.uploader.files[] | select(.folder == "panic")] | length')
check "the test crash report reaches the uploader" "$panics" 2
[ "$(grep -c "StartedNW: " "$d/nodeward.log")" = 2 ] && ok "a test publication starts nothing after it" ||
  bad "a test publication starts nothing after it"

# 4. A refused token ends the process.
newdata refused
start "$d" -otp "$(echo '{"otp":"nope","hostID":"h","organizationID":"org1"}' | base64 -w0)"
wait "$pid"; code=$?
if [ "$code" -ne 0 ]; then ok "a refused token exits non-zero ($code)"; else bad "a refused token exits non-zero"; fi
# Standard error of a run without a terminal is the crash file.
has "a refused token raises" "$d/nodeward.log.err" "log.Panic: Failed to provision with OTP: "
has "the raise is logged" "$d/nodeward.log" "ERROR  [-]  [-] src/app/program"

# 5. The simulated cloud's permission tokens verify with the organisation
#    CA (python3-jwt) and carry the claims the local API checks.
ca=$(curl -s "$control/control/orgs" | jq -r --arg org "$org" '.organizations[] | select(.id == $org) | .caPem')
admin=$(curl -s -X POST -d "{\"organization\": \"$org\", \"sub\": \"demo-admin\", \"operations\": [\"orl_admin\"], \"expiresInSeconds\": 60}" \
  "$control/control/tokens" | jq -r .token)
claims=$(CA="$ca" TOKEN="$admin" /usr/bin/python3 -c '
import json, os, jwt
from cryptography import x509
key = x509.load_pem_x509_certificate(os.environ["CA"].encode()).public_key()
c = jwt.decode(os.environ["TOKEN"], key, algorithms=["ES256"])
print(c["iss"], c["organizationId"], c["sub"], ",".join(c["operations"]), c["exp"] - c["iat"])' 2>&1)
check "a cloudsim permission token" "$claims" "JWTSigner $org demo-admin orl_admin 60"
check "an unknown organisation" "$(curl -s -o /dev/null -w '%{http_code}' -X POST -d '{"organization": "nope", "sub": "x"}' "$control/control/tokens")" 404

# 6. The API port held by another program: the ports check refuses and asks
#    for a restart in 5 minutes.
newdata busy
socat TCP-LISTEN:"$api",bind=0.0.0.0,reuseaddr,fork /dev/null &
sp=$!
pids+=($sp)
poll_until "socat listening on port $api" 5 '(exec 3<>/dev/tcp/127.0.0.1/"$api") 2>/dev/null' || bad "socat holds the API port"
start "$d"
waitfor "$d/nodeward.log" "Configured NW ports are not free" || bad "the busy API port is noticed"
has "the ports line" "$d/nodeward.log" "Another instance is using required configured ports: {API:$api HTTPDiscovery:$disc}, sleep (5m0s) and restarting, port $api is not free"
hasnt "nothing serves then" "$d/nodeward.log" "serving provisioning api"
kill -KILL "$pid"; wait "$pid" 2>/dev/null

# 7. A start by the service manager (INVOCATION_ID, the service host's own
#    road) keeps the -datadir folder: the log and the database are there and
#    nothing lands beside the binary; a termination stops it with 0.
newdata service
beside="$(dirname "$bin")/nodeward.log"
[ -e "$beside" ] && before=$(stat -c %s "$beside") || before=none
INVOCATION_ID=nw-test "$bin" -datadir "$d" -autoupdate=false </dev/null >"$d/out.txt" 2>&1 &
pid=$!
pids+=($pid)
serving && ok "a service start serves from its data folder's ports" || bad "a service start serves from its data folder's ports"
waitfor "$d/nodeward.log" "NW needs to be provisioned" && ok "a service start logs into its data folder" || bad "a service start logs into its data folder"
[ -e "$beside" ] && after=$(stat -c %s "$beside") || after=none
check "a service start writes no log beside the binary" "$after" "$before"
kill -TERM "$pid"; wait "$pid"; check "a termination of the service exits 0" "$?" 0
exit $fail
