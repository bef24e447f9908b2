#!/usr/bin/env bash
# The LAN announcements of the built binary on a LAN segment between two
# network namespaces: a provisioned (against the simulated cloud) and an
# unprovisioned nodeward on one side; on the other, python3 asks them and
# reads their packets, curl reads "/discovery", and `nodeward -d` finds both.
#   lan_announce_test.sh NODEWARD CLOUDSIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
src=$(dirname "$(readlink -f "$0")")
. "$src/script_support.sh"
need_tools curl jq python3
missing() { echo "$1"; [ -n "${CI:-}" ] && exit 1; exit 77; }
ip=$(command -v ip || echo /usr/sbin/ip)
[ "$(id -u)" = 0 ] || missing "network namespaces need root"
N=nwlN$$
D=nwlD$$
"$ip" netns add $N 2>/dev/null || missing "ip netns is not available here"
"$ip" netns add $D
trap 'cleanup; "$ip" netns del $N; "$ip" netns del $D' EXIT
"$ip" link add nwla netns $N type veth peer name nwlb netns $D
"$ip" -n $N addr add 10.78.1.1/24 dev nwla
"$ip" -n $D addr add 10.78.1.2/24 dev nwlb
for ns in $N $D; do "$ip" -n $ns link set lo up; done
"$ip" -n $N link set nwla up
"$ip" -n $D link set nwlb up
# Commands in either namespace. Background ones are started with
# "$ip" netns exec directly, so that their pid is the program's own.
inN() { "$ip" netns exec $N "$@"; }
inD() { "$ip" netns exec $D "$@"; }
poll_until "the link between the namespaces up" 5 '"$ip" -n $D link show nwlb | grep -q "state UP"'

# The simulated cloud on the nodeward side's loopback.
"$ip" netns exec $N "$cloudsim" --write-settings "$dir/settings.json" --info-file "$dir/cloudsim.json" >"$dir/cloudsim.log" 2>&1 &
pids+=($!)
waitfor "$dir/cloudsim.log" ready || { bad "cloudsim starts"; cat "$dir/cloudsim.log"; exit 1; }
control="http://127.0.0.1:$(jq -r .controlPort "$dir/cloudsim.json")"
org=$(inN curl -s "$control/control/orgs" | jq -r '.organizations[0].id')
token=$(inN curl -s -X POST -d "{\"organization\": \"$org\"}" "$control/control/otp" | jq -r .token)
secret "$token"

start() {  # folder API-port discovery-port args...
  local d="$dir/$1"
  mkdir -p "$d"
  cp "$dir/settings.json" "$d/settings.json"
  printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' "$2" "$3" >"$d/nodeward.json"
  shift 3
  "$ip" netns exec $N env NW_COVERAGE=true "$bin" -datadir "$d" -autoupdate=false "$@" >"$d/out.txt" 2>&1 &
  pids+=($!)
  last=$!
}
start site 37443 37080 -otp "$token" -name lan-site
site=$last
waitfor "$dir/site/nodeward.log" "StartedNW:" 600 || { bad "provisioned with -otp"; tail -20 "$dir/site/nodeward.log"; exit 1; }
start fresh 37444 37081
fresh=$last
waitfor "$dir/fresh/nodeward.log" "NW needs to be provisioned" || { bad "unprovisioned start"; tail -20 "$dir/fresh/nodeward.log"; exit 1; }
ok "a provisioned and an unprovisioned nodeward run"

# A discover request from the other side: each answers by unicast to the
# requester's port, three copies. The answers are read until three came
# from each of the two, or for at most 10 s (a busy machine answers late).
# The provisioned one reports its cloud connection once the heartbeat is
# through, and the unprovisioned one answers once its announcer listens,
# which comes after the log line waited for above: asked again from a new
# port until both hold, for at most a minute.
ask() {
  inD python3 -c '
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.78.1.2"))
s.sendto(b"{\"pt\":\"discover\"}", ("239.255.255.21", 6801))
end = time.monotonic() + 10
copies = {}
while len(copies) < 2 or min(copies.values()) < 3:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, _ = s.recvfrom(65536)
    except socket.timeout:
        break
    try:
        answer = json.loads(data)
    except ValueError:
        continue
    provisioned = answer.get("orgid") is not None
    copies[provisioned] = copies.get(provisioned, 0) + 1
    print(data.decode())
' "$1"
}
port=40001
until_s=$((SECONDS + 60))
while :; do
  ask "$port" >"$dir/answers.json"
  [ "$(jq -s --arg org "$org" '[.[] | select(.orgid == $org and .cloudconnected)] | length' "$dir/answers.json")" -ge 1 ] &&
    [ "$(jq -s '[.[] | select(.orgid == null)] | length' "$dir/answers.json")" -ge 3 ] && break
  [ $SECONDS -lt $until_s ] || break
  port=$((port + 1))
  sleep 1
done
check "the provisioned answer, three copies" "$(jq -s --arg org "$org" '[.[] | select(.orgid == $org)] | length' "$dir/answers.json")" 3
# All twelve in order but "orgname": a site provisioned by a token has no
# organisation name.
check "the provisioned packet: its members in order" \
  "$(jq -c --arg org "$org" 'select(.orgid == $org) | keys_unsorted' "$dir/answers.json" | head -1)" \
  '["pt","id","name","version","port","orgid","nwtime","discoverport","kelport","cloudconnected","gqlversion"]'
check "the provisioned packet's values" \
  "$(jq -r --arg org "$org" 'select(.orgid == $org) | "\(.name) \(.version) \(.port) \(.discoverport) \(.kelport) \(.gqlversion)"' "$dir/answers.json" | head -1)" \
  "lan-site 3.272.0 37443 37080 4144 10.0.2"
check "the unprovisioned answer, three copies" "$(jq -s '[.[] | select(.orgid == null)] | length' "$dir/answers.json")" 3
check "the unprovisioned packet: eight members" \
  "$(jq -c 'select(.orgid == null) | keys_unsorted' "$dir/answers.json" | head -1)" \
  '["pt","id","name","version","port","nwtime","discoverport","kelport"]'
check "the unprovisioned packet's ports" \
  "$(jq -r 'select(.orgid == null) | "\(.port) \(.discoverport) \(.kelport)"' "$dir/answers.json" | head -1)" "37444 37081 4144"
nwtime=$(jq -r 'select(.orgid == null) | .nwtime' "$dir/answers.json" | head -1)
[[ "$nwtime" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$ ]] &&
  ok "nwtime in whole seconds with the offset" || bad "nwtime in whole seconds with the offset: $nwtime"

# "/discovery" from the other side.
check "/discovery of the provisioned one" "$(inD curl -s http://10.78.1.1:37080/discovery | jq -r .orgid)" "$org"
check "/discovery/x of the unprovisioned one" "$(inD curl -s http://10.78.1.1:37081/discovery/x | jq -r .port)" 37444

# The finder on the other side: both, once each, then "done" at the interrupt.
# (Started directly, not through a function: a background subshell would
# take the interrupt instead of the finder.)
"$ip" netns exec $D "$bin" -d >"$dir/finder.txt" 2>"$dir/finder.err" &
finder=$!
pids+=($finder)
waitfor "$dir/finder.txt" "Discovered: " 100 2
sleep 1  # room for the copies of the answers and the group's announcements, which must print nothing more
kill -INT $finder
wait $finder
check "the finder exits 0 at an interrupt" "$?" 0
check "the finder's first line" "$(head -1 "$dir/finder.txt")" "Discovering Nodewards (every 10s) ..."
check "the finder's last line" "$(tail -1 "$dir/finder.txt")" "done"
check "the finder prints each nodeward once" "$(grep -c '^Discovered: ' "$dir/finder.txt")" 2
has "the finder finds the provisioned one" "$dir/finder.txt" "$(printf 'Discovered: 10.78.1.1:37443:  \tlan-site, 3.272.0 ')"
has "the finder finds the unprovisioned one" "$dir/finder.txt" "Discovered: 10.78.1.1:37444:  "

kill -INT $site $fresh
wait $site; check "the provisioned run exits 0" "$?" 0
wait $fresh; check "the unprovisioned run exits 0" "$?" 0
for d in site fresh; do
  hasnt "no sanitizer report ($d)" "$dir/$d/out.txt" "ERROR: AddressSanitizer"
  hasnt "no leak report ($d)" "$dir/$d/out.txt" "LeakSanitizer"
done
exit $fail
