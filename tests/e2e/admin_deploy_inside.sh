#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the step of `vantrel admin deploy` named in
# STEP, judged from what a user sees: exit status, the exact bytes on stdout and stderr, the
# progress lines read from a pipe, the status list, marks, flags, stand-in logs and trees.
# Saves what a later step (after a reboot) compares under /persistent/e2e.
# The shared helpers (inside_lib.sh) stand in front of this text.

# The progress line of each backup stage.
stage_line() {
  case $1 in
    0) echo '{"progress":0,"description":"Starting backup process"}' ;;
    1) echo '{"progress":10,"description":"Merging modification directories"}' ;;
    2) echo '{"progress":30,"description":"Checking out system files"}' ;;
    3) echo '{"progress":50,"description":"Syncing system files"}' ;;
    4) echo '{"progress":70,"description":"Moving system files"}' ;;
    5) echo '{"progress":80,"description":"Committing"}' ;;
    6) echo '{"progress":90,"description":"Checking out deploy directory"}' ;;
    7) echo '{"progress":100,"description":"Backup completed"}' ;;
  esac
}
stages() {
  local s
  for s in "$@"; do stage_line "$s"; done
}
merge="1 2 3 4 5"

# deploy_piped ARG...: runs vantrel admin deploy with descriptor 3 on a pipe that cat reads
# into /tmp/progress; stdout, stderr and the exit status land in /tmp/out, /tmp/err, /tmp/rc.
deploy_piped() {
  {
    local rc=0
    vantrel admin deploy "$@" 3>&1 >/tmp/out 2>/tmp/err || rc=$?
    echo "$rc" >/tmp/rc
  } | cat >/tmp/progress
}
# The shared changes, and a new directory tree in /usr.
change_layers_deep() {
  change_layers
  mkdir -p /usr/share/sandbox/dir/sub
  echo deep >/usr/share/sandbox/dir/sub/file
}

old_list=$(listed)
# After a reboot a step goes on with its second half.
[ "$SANDBOX_BOOT" = 1 ] || STEP=$STEP-after-reboot
case $STEP in
  plain)
    change_layers_deep
    view >"$keep/view"
    deploy_piped
    expect_run "plain deploy" 0 "$ok_out" "."
    # Two merges with a cold cache: the lower layer's, then the upper one's.
    same "progress of two merges" "$(stages 0 $merge $merge 6 7)" "$(cat /tmp/progress)"
    new=$(listed | head -n1)
    same "the new deployment first, the booted one second" "$new"$'\n'"$SANDBOX_BOOTED" "$(listed)"
    [ -d "$data/$new/checkout" ] || fail "new checkout"
    [ -s /run/vantrel/merge-cache.json ] || fail "merge cache written"
    same "config keys" "upper lower opt_upper opt_lower replace time system_version opt_shared_across_deploys" \
      "$(sed 's/=.*//' "$data/$new/config" | xargs)"
    same "history entry" "Commandline: vantrel admin deploy
Commit: ${new%.*}
Deploy: $new" "$(grep -v -e '^Start-Date' -e '^End-Date' -e '^$' /var/log/vantrel/history.log)"
    grep -q "${new}" /boot/grub/grub.cfg || fail "grub.cfg names the new deployment"
    echo "$new" >"$keep/new"
    fsck_clean
    ;;
  plain-after-reboot)
    same "booted the new deployment" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
    same "the same overlay view after the reboot" "$(cat "$keep/view")" "$(view)"
    ;;
  no-descriptor)
    # No descriptor 3 passed: the deploy writes to no descriptor of its own under that number.
    change_layers_deep
    rc=0
    vantrel admin deploy 3>&- >/tmp/out 2>/tmp/err || rc=$?
    echo "$rc" >/tmp/rc
    expect_run "deploy without a descriptor" 0 "$ok_out" "."
    same "lock file untouched" "0" "$(stat -c %s /var/lib/vantrel/lock)"
    if grep -q progress /var/log/vantrel/history.log; then fail "progress in the history log"; fi
    same "one new deployment" "2" "$(listed | wc -l)"
    # The second deploy of the boot finds the first merge in the cache: one merge only.
    deploy_piped
    expect_run "second deploy" 0 "$ok_out" "."
    same "progress of a cache hit" "$(stages 0 $merge 6 7)" "$(cat /tmp/progress)"
    same "history entries" "2" "$(grep -c '^Commandline: vantrel admin deploy$' /var/log/vantrel/history.log)"
    fsck_clean
    ;;
  single-and-failure)
    change_layers_deep
    cp /boot/grub/grub.cfg /tmp/grub.before
    echo "grub exploded" >/var/log/standins/grub-mkconfig.fail
    deploy_piped
    rm /var/log/standins/grub-mkconfig.fail
    sed -i 's/grub\.cfg-[0-9]*/grub.cfg-N/' /tmp/err
    expect_run "failed deploy" 1 "." "Error: failed to backup and deploy os: failed to deploy system: failed to deploy: failed to update grub: failed to run grub-mkconfig: command { /usr/sbin/grub-mkconfig -o /boot/grub/grub.cfg-N } failed, error: exit status 1, stderr: grub exploded

."
    same "progress of a failed single merge ends with stage 7" "$(stages 0 $merge 6 7)" "$(cat /tmp/progress)"
    same "status list unchanged" "$old_list" "$(listed)"
    cmp -s /tmp/grub.before /boot/grub/grub.cfg || fail "grub.cfg unchanged"
    same "only the booted deployment's directory" "$SANDBOX_BOOTED status.list" "$(ls "$data" | xargs)"
    if [ -e /var/log/vantrel/history.log ]; then fail "history written by a failed run"; fi
    # No lower layer: one merge, no cache.
    deploy_piped
    expect_run "single merge" 0 "$ok_out" "."
    same "progress of a single merge" "$(stages 0 $merge 6 7)" "$(cat /tmp/progress)"
    if [ -e /run/vantrel/merge-cache.json ]; then fail "no merge cache without a lower layer"; fi
    same "two deployments" "2" "$(listed | wc -l)"
    fsck_clean
    ;;
  not-forced)
    # A data commit without the format mark, booted from /persistent/ostree/data: only the
    # exact value "1" would initialise it; anything else merges.
    export FORCE_INIT_DATA_LAYER=true
    deploy_piped
    expect_run "deploy with FORCE_INIT_DATA_LAYER=true" 0 "$ok_out" "."
    same "progress of a merge" "$(stages 0 $merge $merge 6 7)" "$(cat /tmp/progress)"
    new=$(listed | head -n1)
    same "new data commit carries the format mark" "1" \
      "$(ostree show --repo=/persistent/ostree/repo --print-metadata-key=orvane.format "${new%.*}" | tr -d "'")"
    ;;
  backup)
    change_layers_deep
    deploy_piped --backup
    expect_run "deploy --backup" 0 "$ok_out" "."
    same "progress of the pre-upgrade backup" "$(stages 0 $merge $merge 6 7)" "$(cat /tmp/progress)"
    new=$(listed | sed -n 2p)
    same "the copy at the second place" "$SANDBOX_BOOTED"$'\n'"$new" "$(listed)"
    same "GRUB defaults file" "GRUB_DEFAULT=1" "$(cat /etc/default/grub.d/16_orvane_immutable.cfg)"
    same "GRUB defaults file mode and size" "644 15" "$(stat -c '%a %s' /etc/default/grub.d/16_orvane_immutable.cfg)"
    same "backup flag" "644 0 regular empty file" "$(stat -c '%a %s %F' /run/vantrel/backup-flag)"
    [ -e "$data/$SANDBOX_BOOTED/upgrade_failed_flag" ] || fail "booted deployment marked"
    if [ -e "$data/$new/upgrade_failed_flag" ]; then fail "the copy marked"; fi
    same "cleanup timer masked" "mask --runtime orvane-immutable-cleanup.timer" "$(cat /var/log/standins/systemctl.log)"
    if [ -e /var/log/standins/grub-reboot.log ]; then fail "grub-reboot run by the first backup"; fi
    [ -d "$data/$new/checkout" ] || fail "copy checked out"
    # The extra files of the backup went into the copy's var layer (none configured here),
    # and no staging directory stays behind.
    if ls /persistent/overlay/data | grep -q '^tmp-'; then fail "staging directory left"; fi
    # The second run of the boot: no new deployment, only the next boot pointed at the copy.
    rm "$data/$SANDBOX_BOOTED/upgrade_failed_flag"
    after_first=$(listed)
    deploy_piped --backup
    expect_run "second deploy --backup" 0 "." "."
    same "progress of the second run" "$(stages 0 7)" "$(cat /tmp/progress)"
    same "status list unchanged by the second run" "$after_first" "$(listed)"
    same "grub-reboot 1 only" "1" "$(cat /var/log/standins/grub-reboot.log)"
    [ -e "$data/$SANDBOX_BOOTED/upgrade_failed_flag" ] || fail "booted deployment marked again"
    same "timer masked again" "2" "$(grep -c 'mask --runtime orvane-immutable-cleanup.timer' /var/log/standins/systemctl.log)"
    fsck_clean
    ;;
  backup-replacement)
    # The first entry replaces the booted deployment (as a refresh leaves it): both are marked.
    first=$(listed | head -n1)
    sed -i "s/^replace=.*/replace=$SANDBOX_BOOTED/" "$data/$first/config"
    mkdir -p /run/vantrel
    : >/run/vantrel/backup-flag
    deploy_piped --backup
    expect_run "deploy --backup after the backup of the boot" 0 "." "."
    [ -e "$data/$SANDBOX_BOOTED/upgrade_failed_flag" ] || fail "booted deployment marked"
    [ -e "$data/$first/upgrade_failed_flag" ] || fail "replacement marked"
    same "grub-reboot 1" "1" "$(cat /var/log/standins/grub-reboot.log)"
    same "status list unchanged" "$old_list" "$(listed)"
    # The first of --append, --refresh, --auto-refresh and --finalize selects the operation,
    # which writes no progress lines.
    for args in "--refresh --backup:failed to refresh: " "--refresh --full-merge:failed to refresh: " \
      "--auto-refresh --finalize:failed to auto refresh: " "--finalize --backup:failed to finalize upgrade: "; do
      deploy_piped ${args%%:*}
      want="Error: ${args#*:}"
      if [ "$(cat /tmp/rc)" = 0 ]; then
        # A refresh that deploys says so; nothing else is written.
        out=$(cat /tmp/out; echo .)
        [ "$out" = "." ] || same "$args: stdout" "Deploy successfully.
." "$out"
      elif [[ $(cat /tmp/err) != "$want"* ]]; then
        fail "$args: stderr"
        cat /tmp/err
      fi
      same "$args: no progress" "" "$(cat /tmp/progress)"
    done
    ;;
  *)
    echo "unknown step $STEP" >&2
    exit 2
    ;;
esac
[ "$fails" -eq 0 ]
