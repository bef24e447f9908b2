# Shared by the bash tests of the built binary (sourced): result lines, the
# peer-tool check (missing: skip with 77, or fail under CI), a temporary
# folder with the processes started into `pids` stopped at exit, free
# ports, and the waits of waits.sh. `secret VALUE` names a secret the test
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
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
. "$(dirname "${BASH_SOURCE[0]}")/waits.sh"
