#!/usr/bin/env bash
# scripts/install-deps while another apt holds the package manager's lock:
# it waits and goes on once the lock is free, and gives up with a clear
# message when the wait's bound runs out. A copy of the script runs beside
# its package lists, with dpkg-query reporting every package missing and an
# apt-get that answers as apt does while the lock is held.
#   install_deps_test.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/app/script_support.sh"
mkdir -p "$dir/scripts" "$dir/bin"
cp -r "$src/scripts/install-deps" "$src/scripts/deps.d" "$dir/scripts/"
cat >"$dir/bin/dpkg-query" <<'FAKE'
#!/bin/sh
exit 1
FAKE
# Fails with apt's lock error while $dir/held counts down, then succeeds;
# each call is logged.
cat >"$dir/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$1" >>"$dir/calls"
n=\$(cat "$dir/held" 2>/dev/null || echo 0)
if [ "\$n" -gt 0 ]; then
  echo \$((n - 1)) >"$dir/held"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
exit 0
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/apt-cache"
chmod +x "$dir/bin/"*
run() { PATH="$dir/bin:$PATH" NW_APT_LOCK_PAUSE=0 "$dir/scripts/install-deps" >"$dir/out" 2>&1; }

# Held for the first two tries: the third goes through, and the install
# follows.
echo 2 >"$dir/held"
NW_APT_LOCK_WAIT=600 run
check "a held lock is waited for" "$?" 0
check "apt-get tried again until the lock was free" "$(tr '\n' ' ' <"$dir/calls")" "update update update install "
check "the wait is said once" "$(grep -c 'waiting for it, at most 600 s' "$dir/out")" 1
has "the wait names the holder" "$dir/out" "held by process 4242 (apt-get)"
hasnt "no lock error once it went through" "$dir/out" "Could not get lock"

# Held for longer than the bound: a clear message and apt's own error.
rm -f "$dir/calls"
echo 1000 >"$dir/held"
NW_APT_LOCK_WAIT=0 run
rc=$?
check "a lock held past the bound fails" "$rc" 100
has "the bound's message" "$dir/out" "install-deps: the package manager's lock is still held after 0 s (held by process 4242 (apt-get)); run this again once that apt or dpkg is done"
has "apt's error is shown" "$dir/out" "E: Could not get lock /var/lib/apt/lists/lock"
check "nothing installed" "$(tr '\n' ' ' <"$dir/calls")" "update "

# Another failure is not waited on.
rm -f "$dir/calls"
cat >"$dir/bin/apt-get" <<FAKE
#!/bin/sh
echo "\$1" >>"$dir/calls"
echo "E: The repository 'http://deb.example/ bookworm Release' does not have a Release file." >&2
exit 100
FAKE
NW_APT_LOCK_WAIT=600 run
check "another failure fails at once" "$?" 100
check "tried once" "$(tr '\n' ' ' <"$dir/calls")" "update "
has "its error is shown" "$dir/out" "does not have a Release file"
exit $fail
