# Shared by the bash tests of the built binary (sourced): result lines, the
# peer-tool check (missing: skip with 77, or fail under CI), a temporary
# folder with the processes started into `pids` stopped at exit, free
# ports, the simulated cloud and the local API's calls, and the waits of
# waits.sh. `secret VALUE` names a secret the test
# used (a token, a password): with NW_TEST_KEEP set, the folder's logs and
# archives are kept there at exit with the list, for scripts/grep-secrets.
#   . "$(dirname "$(readlink -f "$0")")/script_support.sh"
#   need_tools curl jq
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
check() { if [ "$2" != "$3" ]; then bad "$1: got [$2] want [$3]"; else ok "$1"; fi; }
has() { if grep -qF -- "$3" "$2"; then ok "$1"; else bad "$1: no [$3] in $2"; tail -20 "$2"; fi; }
hasnt() { if grep -qF -- "$3" "$2"; then bad "$1: [$3] in $2"; else ok "$1"; fi; }
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing"; [ -n "${CI:-}" ] && exit 1; exit 77; }
  done
}

dir=$(mktemp -d)
pids=()
secret() { [ -n "$1" ] && printf '%s\n' "$1" >>"$dir/.secrets"; return 0; }
keep_outputs() {
  [ -n "${NW_TEST_KEEP:-}" ] || return 0
  local to
  to="$NW_TEST_KEEP/$(basename "$0" .sh)-$$"
  mkdir -p "$to"
  [ -f "$dir/.secrets" ] && cp "$dir/.secrets" "$to/secrets.txt"
  # What leaves a site: the program's logs (with the crash file), its
  # archives and its own output; not the simulated peers' logs.
  (cd "$dir" && find . -type f \( -name 'nodeward.log*' -o -name '*.err' -o -name '*.zip' -o -name 'out*.txt' \) \
     -exec cp --parents {} "$to" \; 2>/dev/null) || true
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  keep_outputs
  rm -rf "$dir"
}
trap cleanup EXIT
# A port for a listener that must be configured before it starts: one that
# binds now, below the kernel's range for outgoing connections, so that no
# client of the machine (a busy suite's thousands) takes it meanwhile.
freeport() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in random.sample(range(10000, low), 200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break'
}
# A block 127.77.N of loopback addresses on which nothing listens, for
# simulated devices on fixed ports (another checkout's tests may run at the
# same time): "127.77.N".
freeblock() {
  local b
  for _ in $(seq 50); do
    b=127.77.$((100 + RANDOM % 150))
    ss -Hltn | awk '{print $4}' | grep -q "^${b//./\.}\." || break
  done
  echo "$b"
}

# The simulated cloud, writing the nodeward's settings.json into the
# folder; sets `control` (its control endpoint) and `org` (its one
# organisation).
start_cloudsim() {  # cloudsim-binary
  "$1" --write-settings "$dir/settings.json" --info-file "$dir/cloudsim.json" >"$dir/cloudsim.log" 2>&1 &
  pids+=($!)
  waitfor "$dir/cloudsim.log" ready || { bad "cloudsim starts"; cat "$dir/cloudsim.log"; exit 1; }
  control="http://127.0.0.1:$(jq -r .controlPort "$dir/cloudsim.json")"
  org=$(curl -s "$control/control/orgs" | jq -r '.organizations[0].id')
}
otp() {  # a one-time token of the simulated cloud's organisation, named as a secret of the test
  local t
  t=$(curl -s -X POST -d "{\"organization\": \"$org\"}" "$control/control/otp" | jq -r .token)
  secret "$t"
  echo "$t"
}
# The local API on port `api` with the token `token`, as a management UI
# calls it.
gql() {  # query [variables-JSON]
  local vars=${2:-}
  [ -n "$vars" ] || vars='{}'
  jq -nc --arg q "$1" --argjson v "$vars" '{query: $q, variables: $v}' |
    curl -sk --max-time 20 "https://127.0.0.1:$api/query" -H "x-vexo-user-permission: $token" \
      -H 'Content-Type: application/json' -d @-
}
until_gql() {  # what query jq-condition [seconds]: the last answer stays in `answer`
  local query=$2 cond=$3  # seen by the condition that poll_until runs
  if poll_until "$1" "${4:-30}" 'answer=$(gql "$query"); jq -e "$cond" <<<"$answer" >/dev/null 2>&1' 0.2; then
    ok "$1"
  else
    bad "$1: last answer [$answer]"
  fi
}
. "$(dirname "${BASH_SOURCE[0]}")/waits.sh"
