#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): standard output and the status descriptor of
# vantrel when their reader cannot take the bytes, for the step named in STEP. A reading
# command fails with an error on standard error; a changing command finishes its work and a
# progress reader that went away never ends it half-way.
# The shared helpers (inside_lib.sh) stand in front of this text.

# broken_pipe: descriptor 9 on a pipe whose reader has gone (a reader that ended at once).
broken_pipe() {
  exec 9> >(exec true)
  local tries=0
  # Written until a write fails: then the reader is gone for sure.
  while (printf x >&9) 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { fail "the reader of the pipe never ended"; return 1; }
    sleep 0.05
  done
}
stdout_error() { echo "Error: failed to write to standard output: write /dev/stdout: $1"; }

# What the installer ships: the folder of extra /var paths that a snapshot reads.
mkdir -p /etc/vantrel/extra-backup.conf.d
case $STEP in
  full)
    # A snapshot, so that the snapshot list has something to print.
    vantrel snapshot create "listed" "" 3>&- >/dev/null 2>/tmp/err || fail "snapshot create: $(cat /tmp/err)"
    # A full disk under standard output fails every command that prints, text and JSON.
    for args in "--json admin status" "admin status" "snapshot list" "--json snapshot list" \
      "upgrade list-remotes" "--json upgrade list-remotes"; do
      rc=0
      # shellcheck disable=SC2086
      timeout 60 vantrel $args >/dev/full 2>/tmp/err || rc=$?
      same "$args into /dev/full: exit status" 1 "$rc"
      same "$args into /dev/full: stderr" "$(stdout_error "no space left on device")" "$(cat /tmp/err)"
    done
    # A reader that went away ends a reading command with a failure, and at once.
    broken_pipe
    for args in "admin status" "--json admin status" "snapshot list"; do
      rc=0
      # shellcheck disable=SC2086
      timeout 60 vantrel $args >&9 2>/tmp/err || rc=$?
      same "$args into a closed pipe: exit status" 1 "$rc"
      same "$args into a closed pipe: stderr" "$(stdout_error "broken pipe")" "$(cat /tmp/err)"
    done
    # What the commands print when their reader is there.
    rc=0
    vantrel --json admin status >/tmp/out 2>/tmp/err || rc=$?
    same "admin status to a file" 0 "$rc"
    grep -q '"code":0' /tmp/out || fail "admin status printed no envelope"
    ;;
  deploy)
    # A deploy whose standard output and status descriptor have lost their readers does all
    # of its work: the new deployment is listed, checked out and named in the boot menu.
    change_layers
    broken_pipe
    rc=0
    timeout 300 vantrel admin deploy 3>&9 >&9 2>/tmp/err || rc=$?
    same "deploy into closed pipes: exit status" 1 "$rc"
    same "deploy into closed pipes: stderr" "$(stdout_error "broken pipe")" "$(cat /tmp/err)"
    new=$(listed | head -n1)
    same "the new deployment first, the booted one second" "$new"$'\n'"$SANDBOX_BOOTED" "$(listed)"
    [ "$new" != "$SANDBOX_BOOTED" ] || fail "no new deployment"
    [ -d "$data/$new/checkout" ] || fail "new checkout"
    grep -q "$new" /boot/grub/grub.cfg || fail "grub.cfg names the new deployment"
    # Only the status descriptor without its reader: the deploy succeeds as usual.
    rc=0
    timeout 300 vantrel admin deploy 3>&9 >/tmp/out 2>/tmp/err || rc=$?
    echo "$rc" >/tmp/rc
    expect_run "deploy with a closed progress reader" 0 "$ok_out" "."
    second=$(listed | head -n1)
    [ "$second" != "$new" ] || fail "no second deployment"
    same "the second new deployment first, the booted one second" "$second"$'\n'"$SANDBOX_BOOTED" "$(listed)"
    [ -d "$data/$second/checkout" ] || fail "second checkout"
    same "the list names what the data directory holds" "$(listed | sort)" \
      "$(find "$data" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | grep -v '^\.' | sort)"
    fsck_clean
    ;;
  snapshot)
    # A snapshot whose progress reader went away is made all the same.
    echo modified >/etc/e2e-modified
    broken_pipe
    rc=0
    timeout 300 vantrel snapshot create "closed" "reader" 3>&9 >/tmp/out 2>/tmp/err || rc=$?
    same "create with a closed progress reader: exit status" 0 "$rc"
    same "create with a closed progress reader: stderr" "" "$(cat /tmp/err)"
    id=$(sed -n 's/^Snapshot created successfully, ID: \([0-9a-f]\{16\}\)$/\1/p' /tmp/out)
    [ -n "$id" ] || fail "no snapshot ID in $(cat /tmp/out)"
    ostree rev-parse --repo=/sysroot/ostree/repo "snapshot/$id" >/dev/null || fail "snapshot ref"
    vantrel snapshot list >/tmp/list 2>&1 || fail "snapshot list: $(cat /tmp/list)"
    grep -q "$id" /tmp/list || fail "the list does not name $id"
    same "no extraction directories left" "" \
      "$(find /persistent/ostree/snapshot /sysroot/ostree/snapshot -maxdepth 1 -name 'snapshot-extract-*' 2>/dev/null)"
    # And a rollback to it, with the same reader.
    rc=0
    timeout 300 vantrel snapshot rollback "$id" 3>&9 >/tmp/out 2>/tmp/err || rc=$?
    same "rollback with a closed progress reader: exit status" 0 "$rc"
    same "rollback answer" "Deploy successfully."$'\n'"System successfully rolled back to the specified snapshot" \
      "$(cat /tmp/out)"
    fsck_clean
    ;;
  *) echo "unknown step $STEP" >&2; exit 2 ;;
esac
exec 9>&-
[ "$fails" -eq 0 ]
