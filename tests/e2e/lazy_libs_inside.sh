#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): each large library that vantrel loads on first
# use in turn made unloadable (an empty file bound over it), and each changing command run with
# it: the command ends with status 127 and the loader's message, and nothing on the disk has
# changed, not even for a moment (a directory made and removed again changes its time).
# The shared helpers (inside_lib.sh) stand in front of this text.
export_file=/root/e2e-export.zst

# Every entry below the installation's trees and vantrel's own directories, with its time.
state() {
  local d
  for d in /persistent /sysroot /boot /var/lib/vantrel /var/log/vantrel /var/tmp; do
    [ -e "$d" ] || { echo "$d absent"; continue; }
    find "$d" -printf '%p %y %m %s %T@\n' | sort
  done
}

# The file of a library by its name, as the loader finds it.
library_file() {
  local path
  path=$(ldconfig -p | awk -v n="$1" '$1 == n { print $NF; exit }')
  [ -n "$path" ] || { echo "no $1 in the loader's cache" >&2; return 1; }
  readlink -f "$path"
}

# An export file of this installation for the import below, made while every library loads.
mkdir -p /etc/vantrel/extra-backup.conf.d
vantrel snapshot create --file "$export_file" >/tmp/out 2>/tmp/err ||
  { cat /tmp/out /tmp/err; echo "FAIL the export file was not written"; exit 1; }

: >/run/e2e-empty
commands=(
  "admin deploy"
  "admin undeploy 1"
  "snapshot create e2e-lazy desc"
  "snapshot create --file /root/e2e-new.zst"
  "snapshot rollback --file $export_file"
)
for soname in libostree-1.so.1 libarchive.so.13 libcrypto.so.3 libglib-2.0.so.0 libsystemd.so.0; do
  file=$(library_file "$soname")
  for c in "${commands[@]}"; do
    before=$(state)
    mount --bind /run/e2e-empty "$file"
    rc=0
    # shellcheck disable=SC2086 # the command's words
    vantrel $c </dev/null >/tmp/out 2>/tmp/err || rc=$?
    umount "$file"
    name="$soname unloadable, vantrel $c"
    same "$name: exit status" 127 "$rc"
    same "$name: stdout" "" "$(cat /tmp/out)"
    if ! grep -qx "vantrel: failed to load a library: .*: file too short" /tmp/err; then
      fail "$name: the loader's message"
      cat /tmp/err
    fi
    same "$name: nothing changed" "$before" "$(state)"
  done
done
is "no new export file" test ! -e /root/e2e-new.zst

# With every library back the same commands do their work (the runs above failed for the
# library alone): a deploy, here.
rc=0
vantrel admin deploy </dev/null >/tmp/out 2>/tmp/err || rc=$?
if [ "$rc" != 0 ]; then
  fail "admin deploy with every library: status $rc"
  cat /tmp/out /tmp/err
fi
[ "$fails" -eq 0 ]
