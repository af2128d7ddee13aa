#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the cases named in CASES.
#   links       a symbolic link planted at each of the installation's own directories, with a
#               canary directory where it points: changing commands refuse to run and name the
#               link, and nothing where it points changes.
#   extraction  the extraction directories that a killed import leaves in both snapshot
#               directories are gone after the next changing command.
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

for c in $CASES; do "case_$c"; done
[ "$fails" -eq 0 ]
