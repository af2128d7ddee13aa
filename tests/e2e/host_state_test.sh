#!/bin/bash
# host_state.sh itself: entries that other programs remove while it walks (as a control group
# or a temporary file of another program goes) are no error of the walk, while an entry it may
# not read still fails it. Runs in a private mount namespace with tmpfs over /tmp and /run, so
# that the entries it makes and removes are its own, and walks from a copy of host_state.sh there:
# the checkout may lie below /tmp, which that tmpfs hides, or below a directory that user 65534
# may not enter (/root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${HOST_STATE_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
  HOST_STATE_TEST_INSIDE=1 exec unshare --mount --propagation private -- bash "$0" "$@"
fi
walker=$(cat "$here/host_state.sh")
mount -t tmpfs -o mode=1777 host-state-tmp /tmp
mount -t tmpfs -o mode=0755 host-state-run /run
mkdir -m 0755 /tmp/walker
printf '%s\n' "$walker" >/tmp/walker/host_state.sh
walker=/tmp/walker/host_state.sh
fails=0
check() {
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

# Entries in trees the walk lists whole, at two depths, each there for a moment only and never
# made again under the same name.
mkdir -p /tmp/vantrel /run/vantrel
churners=()
for k in 1 2 3 4; do
  (n=0
  while :; do
    n=$((n + 1))
    mkdir -p "/tmp/vantrel/gone-$k-$n-"{1..100} "/run/vantrel/gone-$k-$n/"{1..100}
    rm -rf "/tmp/vantrel/gone-$k-$n-"* "/run/vantrel/gone-$k-$n"
  done) &
  churners+=($!)
done
stop_churners() { kill "${churners[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop_churners EXIT

walks=0 failed=0
end=$((SECONDS + 20))
while { [ "$SECONDS" -lt "$end" ] || [ "$walks" -lt 3 ]; } && [ "$walks" -lt 150 ]; do
  walks=$((walks + 1))
  if ! bash "$walker" print >/dev/null 2>/tmp/err; then
    failed=$((failed + 1))
    [ "$failed" -gt 1 ] || sed 's/^/  /' /tmp/err
  fi
done
stop_churners
trap - EXIT
echo "$walks walks while entries vanish, $failed failed"
check "entries that vanish during the walk fail no walk" test "$failed" -eq 0

# A directory the walk may not read is a genuine error: the walk fails and shows find's error
# (the first such directory ends it: /run/vantrel/locked here, or one of the host's own).
mkdir -m 0700 /run/vantrel/locked
rc=0
setpriv --reuid=65534 --regid=65534 --clear-groups bash "$walker" print >/dev/null 2>/tmp/err || rc=$?
check "an unreadable directory fails the walk" test "$rc" -ne 0
check "the error is shown" grep -q "^find: '.*': Permission denied$" /tmp/err

if [ "$fails" -gt 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
