#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): PHASE "export" writes /root/snap.zst with
# `vantrel snapshot create --file`; PHASE "import" rolls a fresh installation back from it
# (and, after a reboot, sees its files); PHASE "foreign" is refused the file of another
# machine; PHASE "link" (without a hardware ID) is refused an export rewritten so that
# increment/boot is a link, PHASE "share-link" one where data/usr/share is, PHASE
# "kernel-link" one where a kernel file of increment/boot is a link to a file outside.
# Progress lines are read from a pipe. Messages go to standard error: standard output may
# carry the file.
set -euo pipefail
datadir=/persistent/ostree/data
overlay=/persistent/overlay/data
fails=0
is() {
  local name=$1
  shift
  if ! "$@"; then
    echo "FAIL $name: $*" >&2
    fails=$((fails + 1))
  fi
}
listed() { grep -v '^expired:' $datadir/status.list | sed '/^$/d'; }
no_leftovers() {
  is "no temporary refs" test -z "$(ostree refs --repo=/sysroot/ostree/repo --list snapshot)$(ostree refs --repo=/persistent/ostree/repo --list snapshot)"
  is "no extraction directories" test -z "$(ls -A /sysroot/ostree/snapshot /persistent/ostree/snapshot 2>/dev/null | grep -e snapshot-extract -e tmp-snapshot-export || true)"
}
progress_of() {  # progress_of COMMAND...: runs it with descriptor 3 on a pipe into /tmp/progress
  {
    rc=0
    "$@" 3>&1 >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
  } | cat >/tmp/progress
}

rewrite_export() {  # rewrite_export IN ENTRY TARGET OUT: the plain export IN with ENTRY a link to TARGET
  cat >/tmp/rewrite.py <<'PY'
import sys, tarfile
top, target = sys.argv[1:3]
found = False
with tarfile.open(fileobj=sys.stdin.buffer, mode='r|') as tin, \
        tarfile.open(fileobj=sys.stdout.buffer, mode='w|', format=tarfile.PAX_FORMAT) as tout:
    for m in tin:
        if m.name == top:
            link = tarfile.TarInfo(top)
            link.type = tarfile.SYMTYPE
            link.linkname = target
            tout.addfile(link)
            found = True
        elif not m.name.startswith(top + '/'):
            tout.addfile(m, tin.extractfile(m) if m.isreg() else None)
sys.exit(0 if found else 1)
PY
  zstd -q -d -c "$1" | python3 /tmp/rewrite.py "$2" "$3" | zstd -q -c >"$4"
}

# The deployments, kernels and all three repositories with their objects, which a refused
# import must leave as they were.
installation_state() {
  cat $datadir/status.list
  ls /persistent/ostree/data /sysroot/ostree/deploy/orvane/deploy /persistent/overlay/data
  find /boot -path /boot/immutable/repo -prune -o -printf '%p %y %s\n' | sort
  for repo in /sysroot/ostree/repo /persistent/ostree/repo /boot/immutable/repo; do
    ostree refs --repo=$repo | sort
    find $repo/objects -type f | sort
  done
}

case $PHASE in
  export)
    mkdir -p /etc/vantrel/extra-backup.conf.d /var/lib/e2e-extra
    echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
    echo exported >/var/lib/e2e-extra/state
    echo exported >/etc/e2e-file
    mkdir -p /opt/e2e && echo exported >/opt/e2e/file
    # Names are bytes: UTF-8, a line feed, and a link to a non-ASCII path (the repositories
    # that the import commits to take names in UTF-8 only).
    echo utf8 >$'/etc/e2e-\xc3\xa9.txt'
    echo lf >$'/opt/e2e/two\nlines'
    ln -s $'/opt/\xc3\xa9' $'/etc/e2e-link-\xc3\xa9'
    cd /root
    # Refused before anything is done: a directory, and a link to a regular file.
    ln -s /root/e2e-plain /root/e2e-link && echo keep >/root/e2e-plain
    for bad in /root /root/e2e-link; do
      progress_of vantrel snapshot create --file "$bad"
      is "$bad refused" test "$(cat /tmp/rc)" = 1
      is "$bad: no backup" test -z "$(grep -F 'Backing up system' /tmp/progress || true)"
      cp /tmp/err "/tmp/err.${bad##*/}"
    done
    is "the directory named" grep -qF "/root is a directory" /tmp/err.root
    is "the link named" grep -qF "/root/e2e-link is a symbolic link to a regular file" /tmp/err.e2e-link
    is "the link and its file kept" test -L /root/e2e-link -a "$(cat /root/e2e-plain)" = keep
    # Standard output as the file: the stream alone goes there, the answer to standard error.
    rc=0
    vantrel snapshot create --file /dev/stdout 2>/tmp/stream.err | cat >/root/stream.zst || rc=$?
    is "stream status" test "$rc" = 0
    is "stream answer on standard error" test "$(cat /tmp/stream.err)" = "Snapshot created successfully and exported to /dev/stdout"
    is "stream holds the export" test "$(stat -c %s /root/stream.zst)" -gt 80
    is "stream without the answer" test -z "$(tail -c 100 /root/stream.zst | grep -a 'Snapshot created' || true)"
    is "/dev/stdout still a link" test -L /dev/stdout
    rm -f /root/stream.zst /root/e2e-link /root/e2e-plain
    progress_of vantrel snapshot create --file snap.zst
    is "create status" test "$(cat /tmp/rc)" = 0
    is "create answer" test "$(cat /tmp/out)" = "Snapshot created successfully and exported to snap.zst"
    is "file mode" test "$(stat -c %a /root/snap.zst)" = 600
    is "encrypted: no Zstandard magic at the start" test "$(head -c4 /root/snap.zst | od -An -tx1 | tr -d ' ')" != 28b52ffd
    is "nothing listed" test -z "$(vantrel snapshot list)"
    no_leftovers
    is "progress starts at 0" test "$(head -n1 /tmp/progress)" = '{"progress":0,"description":"Starting snapshot creation"}'
    for line in '{"progress":10,"description":"Backing up system to file"}' \
      '{"progress":30,"description":"Backing up extra var files"}' \
      '{"progress":40,"description":"Creating zstd file"}' \
      '{"progress":99,"description":"Creating zstd file"}'; do
      is "progress line $line" grep -qxF "$line" /tmp/progress
    done
    is "progress ends at 100" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot creation completed"}'
    is "progress rises" sort -n -c <(sed 's/^{"progress":\([0-9]*\),.*/\1/' /tmp/progress)
    ;;
  import)
    if [ "$SANDBOX_BOOT" = 1 ]; then
      before=$SANDBOX_BOOTED
      # The same installer configuration as on the exporting machine.
      mkdir -p /etc/vantrel/extra-backup.conf.d
      echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
      progress_of vantrel snapshot rollback --file /root/snap.zst
      is "rollback status" test "$(cat /tmp/rc)" = 0 || cat /tmp/out /tmp/err >&2
      is "rollback answer" test "$(tail -n1 /tmp/out)" = "System successfully rolled back to the specified snapshot"
      for line in '{"progress":0,"description":"Starting snapshot rollback"}' \
        '{"progress":10,"description":"Extracting snapshot file"}' \
        '{"progress":39,"description":"Extracting snapshot file"}' \
        '{"progress":40,"description":"Committing sys layer"}' \
        '{"progress":44,"description":"Committing data layer"}' \
        '{"progress":48,"description":"Committing increment layer"}' \
        '{"progress":50,"description":"Preparing for deploy"}' \
        '{"progress":95,"description":"Finalizing rollback"}'; do
        is "progress line $line" grep -qxF "$line" /tmp/progress
      done
      is "progress ends at 100" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback completed"}'
      is "progress rises" sort -n -c <(sed 's/^{"progress":\([0-9]*\),.*/\1/' /tmp/progress)
      new=$(listed | head -n1)
      is "a new default deployment" test -n "$new" -a "$new" != "$before"
      is "rollback flag" test -f "$overlay/$new/snapshot_rollback_flag"
      is "var confirmation flag" test -f "$overlay/$new/var_upper_confirm_rollback_flag"
      is "exported extra files restored" test "$(cat "$overlay/$new/var-upper/lib/e2e-extra/state")" = exported
      is "nothing listed" test -z "$(vantrel snapshot list)"
      no_leftovers
      echo "$new" >/persistent/e2e-rollback
    else
      is "booted the rolled-back deployment" test "$SANDBOX_BOOTED" = "$(cat /persistent/e2e-rollback)"
      is "the exported /etc" test "$(cat /etc/e2e-file)" = exported
      is "the exported /opt" test "$(cat /opt/e2e/file)" = exported
      is "a UTF-8 name" test "$(cat $'/etc/e2e-\xc3\xa9.txt')" = utf8
      is "a name with a line feed" test "$(cat $'/opt/e2e/two\nlines')" = lf
      is "a link to a UTF-8 path" test "$(readlink $'/etc/e2e-link-\xc3\xa9')" = $'/opt/\xc3\xa9'
    fi
    ;;
  foreign)
    list=$(cat $datadir/status.list)
    progress_of vantrel --json snapshot rollback --file /root/snap.zst
    is "refused" test "$(cat /tmp/rc)" = 1
    is "code 010008" grep -q '"error":{"code":"010008","message":\["' /tmp/out
    is "data is the path" grep -q '"data":"/root/snap.zst"}$' /tmp/out
    is "status list unchanged" test "$(cat $datadir/status.list)" = "$list"
    is "progress ends in failure" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback failed"}'
    no_leftovers
    ;;
  link)
    # A plain export (no hardware ID) rewritten with Python's tarfile so that increment/boot,
    # where the import takes the kernels from, is a link to a directory outside: refused
    # before anything is committed or deployed.
    mkdir -p /e2e-outside
    for f in vmlinuz initrd.img config System.map; do echo outside >/e2e-outside/$f-9.9.9-outside; done
    rc=0
    vantrel snapshot create --file /root/plain.zst >/tmp/out 2>/tmp/err || rc=$?
    is "plain export" test "$rc" = 0 || cat /tmp/out /tmp/err >&2
    is "plain: the Zstandard magic at the start" test "$(head -c4 /root/plain.zst | od -An -tx1 | tr -d ' ')" = 28b52ffd
    rewrite_export /root/plain.zst increment/boot /e2e-outside /root/link.zst
    is "the rewritten file holds the link" \
      test -n "$(zstd -q -d -c /root/link.zst | tar -tvf - | grep -E '^l.* increment/boot -> /e2e-outside$' || true)"
    before=$(installation_state)
    progress_of vantrel snapshot rollback --file /root/link.zst
    is "refused" test "$(cat /tmp/rc)" = 1
    is "nothing on standard output" test ! -s /tmp/out
    refusal='Error: failed to rollback from snapshot file: snapshot file format is invalid, unable to decrypt or decompress\. '
    refusal+='failed to extract snapshot file: unsafe entry "increment/boot": '
    refusal+='open /persistent/ostree/snapshot/snapshot-extract-[0-9]+/increment/boot: is a symbolic link, refused'
    is "the refusal names the link" grep -qxE "$refusal" /tmp/err
    is "the refusal alone" test "$(wc -l </tmp/err)" = 1
    is "no deploy" test -z "$(grep -F 'Preparing for deploy' /tmp/progress || true)"
    is "progress ends in failure" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback failed"}'
    is "deployments, kernels and repositories unchanged" test "$before" = "$(installation_state)"
    is "the outside directory unchanged" test "$(cat /e2e-outside/vmlinuz-9.9.9-outside)" = outside
    no_leftovers
    ;;
  share-link)
    # A plain export (no hardware ID) rewritten so that data/usr/share, below which the new
    # deployment records its system checkout, is a link to a directory outside: the deploy is
    # refused at that write and taken back, and the directory outside keeps what it holds.
    mkdir -p /e2e-outside/vantrel/state
    echo outside >/e2e-outside/vantrel/state/ostree-parent
    rc=0
    vantrel snapshot create --file /root/plain.zst >/tmp/out 2>/tmp/err || rc=$?
    is "plain export" test "$rc" = 0 || cat /tmp/out /tmp/err >&2
    rewrite_export /root/plain.zst data/usr/share /e2e-outside /root/share.zst
    is "the rewritten file holds the link" \
      test -n "$(zstd -q -d -c /root/share.zst | tar -tvf - | grep -E '^l.* data/usr/share -> /e2e-outside$' || true)"
    outside() { find /e2e-outside -printf '%p %y %s %T@\n' | sort; cat /e2e-outside/vantrel/state/ostree-parent; }
    state() {
      cat $datadir/status.list
      ls /persistent/ostree/data /sysroot/ostree/deploy/orvane/deploy /persistent/overlay/data /boot/immutable
      find /boot -path /boot/immutable -prune -o -printf '%p %y %s\n' | sort
      for repo in /sysroot/ostree/repo /persistent/ostree/repo; do ostree refs --repo=$repo | sort; done
    }
    before=$(state)
    outside_before=$(outside)
    progress_of vantrel snapshot rollback --file /root/share.zst
    is "refused" test "$(cat /tmp/rc)" = 1
    is "nothing on standard output" test ! -s /tmp/out
    checkout='/persistent/ostree/data/[0-9a-f]{64}\.[0-9]+/checkout'
    refusal='Error: failed to rollback from snapshot file: failed to deploy os: failed to deploy: '
    refusal+='failed to update deploy status file: failed to write ostree-parent file: '
    refusal+="failed to make directory for $checkout/usr/share/vantrel/state/ostree-parent: "
    refusal+="open $checkout/usr/share: is a symbolic link, refused"
    is "the refusal names the link" grep -qxE "$refusal" /tmp/err || cat /tmp/err >&2
    is "progress ends in failure" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback failed"}'
    is "deployments, kernels and refs unchanged" test "$before" = "$(state)"
    is "the outside directory unchanged" test "$outside_before" = "$(outside)"
    no_leftovers
    ;;
  kernel-link)
    # A plain export (no hardware ID) rewritten so that the kernel image of increment/boot,
    # from which the import takes the new deployment's kernels, is a link to a file outside:
    # refused before anything is committed or deployed, and the file is copied nowhere.
    mkdir -p /e2e-outside
    echo 'e2e outside kernel secret' >/e2e-outside/kernel
    rc=0
    vantrel snapshot create --file /root/plain.zst >/tmp/out 2>/tmp/err || rc=$?
    is "plain export" test "$rc" = 0 || cat /tmp/out /tmp/err >&2
    entry=$(zstd -q -d -c /root/plain.zst | tar -tf - | grep -m1 -E '^increment/boot/vmlinuz-.' || true)
    is "the export holds a kernel in increment/boot" test -n "$entry"
    rewrite_export /root/plain.zst "$entry" /e2e-outside/kernel /root/kernel.zst
    is "the rewritten file holds the link" \
      test -n "$(zstd -q -d -c /root/kernel.zst | tar -tvf - | grep -F " $entry -> /e2e-outside/kernel" || true)"
    before=$(installation_state)
    progress_of vantrel snapshot rollback --file /root/kernel.zst
    is "refused" test "$(cat /tmp/rc)" = 1
    is "nothing on standard output" test ! -s /tmp/out
    quoted=$(printf '%s' "$entry" | sed 's/[][\.*^$+?(){}|]/\\&/g')
    refusal='Error: failed to rollback from snapshot file: snapshot file format is invalid, unable to decrypt or decompress\. '
    refusal+="failed to extract snapshot file: unsafe entry \"$quoted\": "
    refusal+="open /persistent/ostree/snapshot/snapshot-extract-[0-9]+/$quoted: is a symbolic link, refused"
    is "the refusal names the link" grep -qxE "$refusal" /tmp/err || cat /tmp/err >&2
    is "the refusal alone" test "$(wc -l </tmp/err)" = 1
    is "no deploy" test -z "$(grep -F 'Preparing for deploy' /tmp/progress || true)"
    is "progress ends in failure" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback failed"}'
    is "deployments, kernels and repositories unchanged" test "$before" = "$(installation_state)"
    is "the file outside copied nowhere" \
      test -z "$(grep -rlsF 'e2e outside kernel secret' /boot /persistent /sysroot /var/tmp || true)"
    is "the file outside unchanged" test "$(cat /e2e-outside/kernel)" = 'e2e outside kernel secret'
    no_leftovers
    ;;
  *) echo "unknown PHASE $PHASE" >&2; exit 2 ;;
esac
[ "$fails" -eq 0 ]
