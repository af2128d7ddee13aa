#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script), once before and once after a reboot:
# `vantrel snapshot rollback` to a snapshot taken before files changed, its progress lines read
# from a pipe, the marks it leaves for the new deployment; after the reboot, the snapshot's
# files. CASE is "by-id" or "delete-others".
# The shared helpers (inside_lib.sh) stand in front of this text.
datadir=/persistent/ostree/data
overlay=/persistent/overlay/data
snapdir=/persistent/ostree/snapshot
state=/persistent/e2e-rollback
hookrel=share/pellium/tools/hooks/first_boot_cleanup/96_immutable_rollback.job
listed() { grep -v '^expired:' $datadir/status.list | sed '/^$/d'; }

if [ "$SANDBOX_BOOT" = 1 ]; then
  mkdir -p /etc/vantrel/extra-backup.conf.d /var/lib/e2e-extra
  echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
  echo saved >/var/lib/e2e-extra/state
  echo snapshot >/etc/e2e-file
  mkdir -p /opt/e2e && echo snapshot >/opt/e2e/file
  id=$(vantrel snapshot create "before" "the change" | sed -n 's/^Snapshot created successfully, ID: //p')
  is "first snapshot" test -n "$id"
  echo changed >/etc/e2e-file
  echo changed >/opt/e2e/file
  echo changed >/var/lib/e2e-extra/state
  other=$(vantrel snapshot create "after" "the change" | sed -n 's/^Snapshot created successfully, ID: //p')
  is "second snapshot" test -n "$other"

  flag=""
  [ "$CASE" = delete-others ] && flag=--delete-others
  {
    rc=0
    vantrel snapshot rollback $flag "$id" 3>&1 >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
  } | cat >/tmp/progress
  is "rollback status" test "$(cat /tmp/rc)" = 0
  # The deploy's own line, then the command's.
  is "rollback answer" test "$(cat /tmp/out)" = "Deploy successfully.
System successfully rolled back to the specified snapshot"
  is "rollback stderr" test ! -s /tmp/err
  for line in '{"progress":0,"description":"Starting snapshot rollback"}' \
    '{"progress":10,"description":"Validating snapshot"}' \
    '{"progress":20,"description":"Resolving snapshot commits"}' \
    '{"progress":50,"description":"Preparing for deploy"}' \
    '{"progress":95,"description":"Finalizing rollback"}'; do
    is "progress line $line" grep -qxF "$line" /tmp/progress
  done
  is "progress ends at 100" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot rollback completed"}'
  is "progress rises" sort -n -c <(sed 's/^{"progress":\([0-9]*\),.*/\1/' /tmp/progress)

  new=$(listed | head -n1)
  is "a new default deployment" test -n "$new" -a "$new" != "$SANDBOX_BOOTED"
  is "rollback flag" test -f "$overlay/$new/snapshot_rollback_flag" -a ! -s "$overlay/$new/snapshot_rollback_flag"
  is "rollback flag mode" test "$(stat -c %a "$overlay/$new/snapshot_rollback_flag")" = 644
  is "var confirmation flag" test -f "$overlay/$new/var_upper_confirm_rollback_flag"
  is "saved extra files restored" test "$(cat "$overlay/$new/var-upper/lib/e2e-extra/state")" = saved
  is "live extra files kept for the booted deployment" test "$(cat "$overlay/$SANDBOX_BOOTED/var-upper/lib/e2e-extra/state")" = changed
  is "snapshot's /etc in the new upper layer" test "$(cat "$overlay/$new/etc-upper/e2e-file")" = snapshot
  is "no second-entry GRUB defaults" test ! -e /etc/default/grub.d/16_orvane_immutable.cfg
  is "history entry" grep -qx "Commandline: vantrel snapshot rollback $flag${flag:+ }$id" /var/log/vantrel/history.log
  if [ "$CASE" = delete-others ]; then
    is "the only deployment" test "$(listed)" = "$new"
    is "the only snapshot" test "$(vantrel snapshot list | sed 1d | cut -c1-16)" = "$id"
    is "other snapshot's refs gone" test -z "$(ostree refs --repo=/sysroot/ostree/repo --list "snapshot/$other")"
    is "other snapshot's data gone" test ! -e "$snapdir/$other"
    is "hook script" test -x "$overlay/$new/usr-upper/$hookrel"
    is "hook script mode" test "$(stat -c %a "$overlay/$new/usr-upper/$hookrel")" = 755
    is "hook script shell" test "$(head -n1 "$overlay/$new/usr-upper/$hookrel")" = "#!/bin/sh"
  else
    is "the booted deployment is replaced at the front" test "$(listed | wc -l)" -ge 1
    is "both snapshots stay" test "$(vantrel snapshot list | sed 1d | wc -l)" = 2
    is "no hook script" test ! -e "$overlay/$new/usr-upper/$hookrel"
  fi
  echo "$new $id" >$state
else
  read -r new id <$state
  is "booted the rolled-back deployment" test "$SANDBOX_BOOTED" = "$new"
  is "the snapshot's /etc" test "$(cat /etc/e2e-file)" = snapshot
  is "the snapshot's /opt" test "$(cat /opt/e2e/file)" = snapshot
  is "the snapshot is still listed" vantrel snapshot show "$id" >/dev/null
  if [ "$CASE" = delete-others ]; then
    # The first-boot clean-up runs the script from the new /usr: it runs the hooks and
    # removes the rollback flag.
    mkdir -p /var/lib/orvane-rollback-hooks
    printf '#!/bin/sh\necho hook ran >/tmp/hook\n' >/var/lib/orvane-rollback-hooks/10-e2e
    printf '#!/bin/sh\nexit 4\n' >/var/lib/orvane-rollback-hooks/20-fails
    chmod 0755 /var/lib/orvane-rollback-hooks/*
    out=$(/bin/sh /usr/$hookrel)
    is "hook output" test "$out" = "execute /var/lib/orvane-rollback-hooks/20-fails hook file failed: exit code 4"
    is "hook ran" test "$(cat /tmp/hook)" = "hook ran"
    is "rollback flag removed" test ! -e "$overlay/$new/snapshot_rollback_flag"
  fi
fi
[ "$fails" -eq 0 ]
