#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the cases named in CASES.
#   links       a symbolic link planted at each of the installation's own directories, with a
#               canary directory where it points: changing commands refuse to run and name the
#               link, and nothing where it points changes.
#   extraction  the extraction directories that a killed import leaves in both snapshot
#               directories are gone after the next changing command.
#   swap        a process swaps the snapshot directory with a link to a canary directory, over
#               and over, while snapshots are made: each `snapshot create` either does all its
#               work in the real directory or fails naming the link, and nothing where the link
#               points changes.
# The shared helpers (inside_lib.sh) stand in front of this text.

# Every directory that vantrel creates, writes or cleans.
fixed_dirs=(
  /persistent/ostree /persistent/ostree/repo /persistent/ostree/data /persistent/ostree/deploy/orvane/deploy
  /persistent/ostree/snapshot /persistent/overlay/data
  /sysroot/ostree /sysroot/ostree/repo /sysroot/ostree/deploy/orvane/deploy /sysroot/ostree/snapshot
  /boot /boot/immutable /boot/immutable/repo /boot/grub
  /var/lib/vantrel /var/lib/vantrel/lists /var/log/vantrel /run/vantrel /run/tarnwick /var/tmp /var/tmp/immutable
  /persistent/ostree/debtree /persistent/ostree/debtree/cache /persistent/ostree/debtree/packages
  /persistent/ostree/debtree/archives /persistent/ostree/debtree/ovl-work /persistent/ostree/debtree/ovl-mnt
  /sysroot/ostree/debtree /sysroot/ostree/debtree/packages /sysroot/ostree/debtree/archives
  /etc/vantrel /etc/vantrel/remotes /etc/vantrel/auth.conf.d
)

# What a clean-up of any of them would take: leftovers of every kind, and a canary.
fill_outside() {
  mkdir -p "$1"/tmp-1 "$1"/snapshot-extract-2 "$1"/other "$1"/status.list-3.d
  echo canary >"$1"/canary
  echo f >"$1"/tmp-1/f
  echo f >"$1"/snapshot-extract-2/f
  echo f >"$1"/other/f
  echo s >"$1"/a_summary
  echo s >"$1"/a_summary.sig
  echo p >"$1"/status.list-4
  echo d >"$1"/x.deb
}
listing() { (cd "$1" && find . -printf '%p %y %m %s\n' | sort && cat canary); }

# refused NAME DIR COMMAND...: fails, says DIR is a link, and changes nothing where DIR points.
refused() {
  local name=$1 dir=$2
  shift 2
  local rc=0
  "$@" </dev/null >/tmp/out 2>/tmp/err || rc=$?
  is "$name: exit status" test "$rc" -ne 0
  is "$name: the error names $dir" grep -qF "open $dir: is a symbolic link, refused" /tmp/err
  if ! grep -qF "$dir: is a symbolic link" /tmp/err; then cat /tmp/err; fi
}

case_links() {
  local n=0 dir out real before cmd
  for dir in "${fixed_dirs[@]}"; do
    n=$((n + 1))
    if mountpoint -q "$dir"; then
      echo "skip $dir: a mount point"
      continue
    fi
    out=/e2e-outside/$n
    fill_outside "$out"
    before=$(listing "$out")
    real=
    if [ -e "$dir" ]; then
      real=$dir.e2e-real
      if ! mv "$dir" "$real" 2>/dev/null; then
        echo "skip $dir: cannot be moved aside here"
        continue
      fi
    else
      mkdir -p "$(dirname "$dir")"
    fi
    ln -s "$out" "$dir"
    refused "$dir: snapshot delete" "$dir" vantrel snapshot delete 0123456789abcdef
    refused "$dir: upgrade update-remote" "$dir" vantrel upgrade update-remote
    case $dir in
      /persistent/ostree/snapshot) refused "$dir: snapshot create" "$dir" vantrel snapshot create e2e "" ;;
      /sysroot/ostree/snapshot)
        : >/root/empty.zst
        refused "$dir: snapshot rollback --file" "$dir" vantrel snapshot rollback --file /root/empty.zst
        ;;
      /var/lib/vantrel|/var/lib/vantrel/lists) refused "$dir: upgrade add-remote" "$dir" vantrel upgrade add-remote -n e2e -u http://127.0.0.1:9/ ;;
      /boot|/boot/immutable|/persistent/ostree/data|/var/tmp/immutable) refused "$dir: admin deploy" "$dir" vantrel admin deploy ;;
      /persistent/ostree/debtree/cache) refused "$dir: upgrade clean" "$dir" vantrel upgrade clean ;;
    esac
    is "$dir: still the planted link" test "$(readlink "$dir")" = "$out"
    is "$dir: nothing changed where it points" test "$before" = "$(listing "$out")"
    rm "$dir"
    if [ -n "$real" ]; then mv "$real" "$dir"; fi
  done
  # With every directory back, a changing command runs again.
  local rc=0
  vantrel snapshot delete 0123456789abcdef >/tmp/out 2>/tmp/err || rc=$?
  is "back to normal: no link named" test -z "$(grep 'symbolic link' /tmp/err || true)"
}

case_extraction() {
  local d
  for d in /sysroot/ostree/snapshot /persistent/ostree/snapshot; do
    mkdir -p "$d"/snapshot-extract-123/sys/usr/bin "$d"/snapshot-extract-456/data
    echo x >"$d"/snapshot-extract-123/sys/usr/bin/x
    echo keep >"$d"/not-extract  # a file: the snapshot clean-up takes directories no entry names
  done
  local rc=0
  vantrel snapshot delete 0123456789abcdef >/tmp/out 2>/tmp/err || rc=$?
  is "the changing command ran" grep -q 'snapshot ID does not exist' /tmp/err
  for d in /sysroot/ostree/snapshot /persistent/ostree/snapshot; do
    is "$d: no extraction directory left" test -z "$(ls -A "$d" | grep snapshot-extract || true)"
    is "$d: other entries stay" test "$(cat "$d"/not-extract)" = keep
    rm -f "$d"/not-extract
  done
}

# swapper A B STOP SEED: exchanges the names A and B (renameat2 with RENAME_EXCHANGE) until the
# file STOP appears, A in its place for up to 30 ms at a time, B there for up to 2 ms (so that
# some commands get through); then puts A back and prints the number of exchanges.
swapper() {
  python3 - "$@" <<'PY'
import ctypes, os, random, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b, stop, seed = sys.argv[1:5]
def exchange():
    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
random.seed(int(seed))
n = 0
while not os.path.exists(stop):
    time.sleep(random.uniform(0, 0.03))
    exchange()
    n += 1
    time.sleep(random.uniform(0, 0.002))
    exchange()
    n += 1
if os.path.islink(a):
    exchange()
print(n)
PY
}

case_swap() {
  local dir=/persistent/ostree/snapshot link=/persistent/ostree/e2e-swap out=/e2e-outside/swap
  local seed=${SEED:-$RANDOM} i rc id ok=0 refusals=0 before pid
  local made=()
  mkdir -p "$dir" /var/lib/e2e-swap /etc/vantrel/extra-backup.conf.d
  # Leftovers of every kind, and a list: a command that read it there would take the real
  # snapshots for unlisted ones.
  fill_outside "$out"
  printf '{"version":2,"snapshots":null}' >"$out"/setting.conf
  before=$(listing "$out")
  ln -s "$out" "$link"
  # An extra /var file that travels with each snapshot.
  echo e2e >/var/lib/e2e-swap/state
  echo /var/lib/e2e-swap/state >/etc/vantrel/extra-backup.conf.d/e2e-swap.conf
  echo "swap seed $seed (SEED)"
  rm -f /tmp/swap-stop
  swapper "$dir" "$link" /tmp/swap-stop "$seed" >/tmp/swaps &
  pid=$!
  for i in $(seq 1 20); do
    rc=0
    vantrel snapshot create "swap-$i" "" </dev/null >/tmp/out-$i 2>/tmp/err-$i || rc=$?
    id=$(sed -n 's/^Snapshot created successfully, ID: \([0-9a-f]\{16\}\)$/\1/p' /tmp/out-$i)
    if [ "$rc" = 0 ] && [ -n "$id" ]; then
      ok=$((ok + 1))
      made+=("$id")
    elif [ "$rc" != 0 ] && grep -qF "open $dir: is a symbolic link, refused" /tmp/err-$i; then
      refusals=$((refusals + 1))
    else
      fail "swap: create $i neither done nor refused (status $rc)"
      cat /tmp/out-$i /tmp/err-$i
    fi
  done
  touch /tmp/swap-stop
  wait "$pid" || fail "swap: the swapper failed"
  echo "$(cat /tmp/swaps) exchanges; $ok snapshots made, $refusals refused"
  is "swap: the directory is back" test -d "$dir" -a ! -L "$dir"
  is "swap: the link is back" test "$(readlink "$link")" = "$out"
  is "swap: nothing changed where the link points" test "$before" = "$(listing "$out")"
  if [ "$before" != "$(listing "$out")" ]; then diff <(echo "$before") <(listing "$out") || true; fi
  # Every snapshot made is complete: listed, with both refs and its extra file.
  for id in "${made[@]}"; do
    is "swap: $id listed" vantrel snapshot show "$id"
    is "swap: $id system ref" ostree rev-parse --repo=/sysroot/ostree/repo "snapshot/$id"
    is "swap: $id data ref" ostree rev-parse --repo=/persistent/ostree/repo "snapshot/$id"
    is "swap: $id extra file" test "$(cat "$dir/$id/extra/var/lib/e2e-swap/state" 2>/dev/null)" = e2e
  done >/dev/null
  rm "$link" /etc/vantrel/extra-backup.conf.d/e2e-swap.conf
}

for c in $CASES; do "case_$c"; done
[ "$fails" -eq 0 ]
