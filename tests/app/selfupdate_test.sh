#!/usr/bin/env bash
# Self-update of a service-mode nodeward against the simulated cloud: the
# update server serves a manifest and a bundle made with zip and signed with
# `openssl dgst -sha256 -sign`; the new "executable" is a script that notes
# how it was started. Each run uses a fresh copy of the binary, which the
# update replaces.
#   selfupdate_test.sh NODEWARD CLOUDSIM
set -u
bin=$(readlink -f "$1")
cloudsim=$(readlink -f "$2")
. "$(dirname "$(readlink -f "$0")")/script_support.sh"
need_tools curl jq python3 sqlite3 zip openssl xxd

"$cloudsim" --info-file "$dir/cloudsim.json" >"$dir/cloudsim.log" 2>&1 &
pids+=($!)
waitfor "$dir/cloudsim.log" ready || { bad "cloudsim starts"; cat "$dir/cloudsim.log"; exit 1; }
control="http://127.0.0.1:$(jq -r .controlPort "$dir/cloudsim.json")"
put() { curl -sf -X PUT -d "$1" "$control/control/update" >/dev/null || bad "control call $1"; }
exe=nodeward_linux_$(case $(uname -m) in x86_64) echo amd64 ;; aarch64) echo arm64 ;; *) uname -m ;; esac)

# The release key and bundles: the payload's names and contents, in archive
# order, signed as one stream; the payload names its version in the entry
# "__VERSION__".
(cd "$dir" && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rel.key 2>/dev/null &&
  openssl pkey -in rel.key -pubout -out rel.pub &&
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null) || bad "keys"
bundle() {  # out key
  local w="$dir/payload"
  rm -rf "$w" && mkdir -p "$w"
  # It answers "-version" as the program does: the update runs that
  # before anything is replaced.
  printf '#!/bin/sh\n[ "$1" = -version ] && { echo 3.273.0; exit 0; }\necho "new $*" > "$(dirname "$0")/started-new"\n' >"$w/$exe"
  chmod 755 "$w/$exe"
  printf '3.273.0\n' >"$w/__VERSION__"
  (printf '%s' __VERSION__; cat "$w/__VERSION__"; printf '%s' "$exe"; cat "$w/$exe") |
    openssl dgst -sha256 -sign "$dir/$2" | xxd -p -c 1024 >"$w/__SIGNATURE__"
  (cd "$w" && zip -X -D -q "$1" __VERSION__ "$exe" __SIGNATURE__)
}
bundle "$dir/good.upd" rel.key
bundle "$dir/other.upd" other.key
put "$(jq -n --rawfile k "$dir/rel.pub" '{publicKeyPem: $k, manifests: {"v3/stable": "3.273.0"}}')"
place() { put "$(jq -n --arg b "$(base64 -w0 "$1")" --arg p "v3/3.273.0/$exe.upd" '{files: {($p): {base64: $b}}}')"; }
curl -sf "$control/control/settings" >"$dir/settings.json" || bad "settings"

# Each run's program file is a hard link to one file, not a copy: a
# sanitizer build of the program is hundreds of MB and the test makes six
# runs beside the rest of the suite. An update never writes into the file
# it replaces: it renames the new one over it (and links the old one to
# "nodeward.previous"), so the test binary itself stays as it was.
if ! ln -f "$bin" "$dir/nodeward.bin" 2>/dev/null; then
  cp "$bin" "$dir/nodeward.bin" || bad "copy of the program"
fi
bin="$dir/nodeward.bin"
program() { ln -f "$bin" "$1"; }  # path

# A service-mode run (started "by systemd") in a folder of its own, where
# the executable, its data and the settings live together.
newrun() {  # name; sets d
  d="$dir/$1"
  mkdir -p "$d"
  program "$d/nodeward"
  cp "$dir/settings.json" "$d/settings.json"
  printf '{"Ports": {"API": %d, "HTTPDiscovery": %d}, "MaxNbrOfSiteDevices": 1000, "ProxyURL": "NOT_SET", "InternalListenAddress": ""}' \
    "$(freeport)" "$(freeport)" >"$d/nodeward.json"
}
start() {  # args...
  rm -f "$d/nodeward.log"
  INVOCATION_ID=selfupdate-test "$d/nodeward" "$@" </dev/null >"$d/out.txt" 2>&1 &
  pid=$!
  pids+=($pid)
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }

# 1. A signed newer bundle: extracted into an "update..." folder and started
#    in place of the running program, which it replaced.
newrun signed
place "$dir/good.upd"
start -track stable
waitfor "$d/started-new" "new" 300 && ok "the new executable runs" || { bad "the new executable runs"; tail -30 "$d/nodeward.log"; }
has "it was started with the same arguments" "$d/started-new" "new -track stable"
cmp -s "$d/nodeward" "$d"/update*/"$exe" && ok "the program file was replaced" || bad "the program file was replaced"
has "the check found it" "$d/nodeward.log" "Update is available, local: 3.272.0 < remote: 3.273.0"
[ -z "$(ls -d "$d"/bundle* 2>/dev/null)" ] && ok "no bundle folder is left" || bad "no bundle folder is left"
stop

# 2. Signed by another key: never extracted, the program goes on.
newrun unsigned
place "$dir/other.upd"
start -track stable
waitfor "$d/nodeward.log" "StartNW: " || bad "the start-up goes on"
has "the bundle is refused" "$d/nodeward.log" "the downloaded binary has not been signed by us"
cmp -s "$d/nodeward" "$bin" && ok "the program file is untouched" || bad "the program file is untouched"
[ -z "$(ls -d "$d"/update* "$d"/bundle* 2>/dev/null)" ] && ok "nothing extracted" || bad "nothing extracted"
[ ! -e "$d/started-new" ] && ok "nothing else ran" || bad "nothing else ran"
stop

# 3. The upgrader app takes the update: the program keeps running.
newrun upgrader
place "$dir/good.upd"
start -autoupdate=false
waitfor "$d/nodeward.log" "StartNW: " || bad "a first start makes the database"
stop
sqlite3 "$d/nodeward.sqlite3" "INSERT INTO bucket (key, value) VALUES ('upgrader.secret', CAST('app-secret-1' AS BLOB))" || bad "secret stored"
put '{"upgrader": {"status": 200}}'
start -track stable
waitfor "$d/nodeward.log" "StartNW: " || bad "the start-up goes on after the hand-over"
posts=$(curl -sf "$control/control/state?module=update" | jq '.update.upgrader.requests | map(select(.secret == "app-secret-1")) | length')
[ "$posts" = 1 ] && ok "the upgrader app got the package" || bad "the upgrader app got the package: $posts"
hasnt "no fall-back" "$d/nodeward.log" "fallback to download and restart"
hasnt "the secret is not logged" "$d/nodeward.log" "app-secret-1"
[ ! -e "$d/started-new" ] && ok "no restart" || bad "no restart"
stop

# 4. The upgrader app refuses: download and restart instead.
put '{"upgrader": {"status": 500}}'
program "$d/nodeward"
start -track stable
waitfor "$d/started-new" "new" 300 && ok "the fall-back runs the new executable" || { bad "fall-back"; tail -30 "$d/nodeward.log"; }
has "the fall-back is logged" "$d/nodeward.log" "Failed to update via Upgrader UVRO API, fallback to download and restart."
hasnt "the secret is not logged" "$d/nodeward.log" "app-secret-1"
stop

# 5. The first start after an update, as the update left it: the new
#    program under the name, the previous one (here a script that notes
#    how it was started) beside it, and the marker of the first start.
first_start() {  # tries
  newrun "firststart$1"
  printf '#!/bin/sh\necho "previous $*" > "$(dirname "$0")/started-previous"\n' >"$d/nodeward.previous"
  chmod 755 "$d/nodeward.previous"
  jq -n --arg p "$d/nodeward.previous" --argjson t "$1" \
    '{version: "3.272.0", previousVersion: "3.271.0", previous: $p, tries: $t}' >"$d/nodeward.firststart"
}
#    a. Its first try reaches the provisioning API: the start counts, the
#       previous program stays as the fall-back.
first_start 0
start -autoupdate=false
waitfor "$d/nodeward.log" "The first start after the update is complete" || bad "the first start is confirmed"
[ ! -e "$d/nodeward.firststart" ] && ok "the marker is gone" || bad "the marker is gone"
[ -x "$d/nodeward.previous" ] && ok "the previous program stays" || bad "the previous program stays"
cmp -s "$d/nodeward" "$bin" && ok "the new program stays" || bad "the new program stays"
stop
#    b. A start after a try that never got there: the previous program is
#       put back and started in its place, and the version is not taken
#       again.
first_start 1
start -autoupdate=false
waitfor "$d/started-previous" "previous" || { bad "the previous program runs"; tail -30 "$d/nodeward.log"; }
has "with the same arguments" "$d/started-previous" "previous -autoupdate=false"
has "the return is logged" "$d/nodeward.log" "The new program 3.272.0 did not complete its first start (tries: 1); returned to the previous program 3.271.0"
[ ! -e "$d/nodeward.previous" ] && head -c 9 "$d/nodeward" | grep -q '^#!/bin/sh' && ok "put back by a rename" || bad "put back by a rename"
[ ! -e "$d/nodeward.firststart" ] && ok "the marker is gone" || bad "the marker is gone"
has "the version is rejected" "$d/nodeward.rejected" "3.272.0"
stop

exit $fail
