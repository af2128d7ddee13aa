# Runs inside the sandbox (sandbox.sh --script), after the shared helpers (inside_lib.sh): the
# extra-backup drop-in directory. STEP "present": the installation as it comes (the directory
# there, nothing configured) exports and snapshots. STEP "missing" (sandbox.sh
# --no-extra-backup-dir): an export and a snapshot fail before they write anything, naming the
# directory, while the pre-upgrade copy of a deploy only warns.
cd /root
refs() { ostree refs --repo=/sysroot/ostree/repo --list snapshot; ostree refs --repo=/persistent/ostree/repo --list snapshot; }
case $STEP in
  present)
    rc=0
    vantrel snapshot create --file snap.zst 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
    expect_run "export" 0 $'Snapshot created successfully and exported to snap.zst\n.' "."
    [ -s snap.zst ] || fail "export: the file written"
    rc=0
    vantrel snapshot create n d 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
    same "snapshot: exit status" 0 "$rc"
    grep -q '^Snapshot created successfully, ID: ' /tmp/out || fail "snapshot: answer $(cat /tmp/out /tmp/err)"
    ;;
  missing)
    why="failed to backup data from /var: failed to read extra backup config file: open /etc/vantrel/extra-backup.conf.d: no such file or directory"
    rc=0
    vantrel snapshot create --file snap.zst 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
    expect_run "export" 1 "." "Error: failed to create snapshot to file: snapshot file creation failed. $why"$'\n.'
    if [ -e snap.zst ]; then fail "export: no file"; fi
    rc=0
    vantrel snapshot create n d 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
    expect_run "snapshot" 1 "." "Error: failed to create snapshot: $why"$'\n.'
    same "no snapshot listed" "" "$(vantrel snapshot list)"
    same "no snapshot refs" "" "$(refs)"
    before=$(listed)
    rc=0
    # The pre-upgrade copy takes the extra files along; without them it is made all the same.
    vantrel -v admin deploy --backup 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
    echo $rc >/tmp/rc
    same "deploy: exit status" 0 "$rc"
    same "deploy: stdout" "Deploy successfully." "$(cat /tmp/out)"
    grep -qF "Failed to backup extra file: failed to backup extra file: failed to read extra backup config file" /tmp/err ||
      { fail "deploy: the warning"; tail -n 20 /tmp/err; }
    same "deploy: one more deployment" "$(($(echo "$before" | wc -l) + 1))" "$(listed | wc -l)"
    if [ -e /etc/vantrel/extra-backup.conf.d ]; then fail "the directory not made"; fi
    ;;
  *) echo "unknown step $STEP" >&2; exit 2 ;;
esac
[ "$fails" -eq 0 ]
