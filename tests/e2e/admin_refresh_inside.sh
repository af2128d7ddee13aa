#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the refresh case named in CASE, judged from
# what a user sees: exit status, output bytes, the status list, configurations, layers, refs,
# flags, marks, the stand-ins' logs, and after a reboot what /usr, /etc and /opt show.
# Saves what the phase after the reboot compares under /persistent/e2e.
# The shared helpers (inside_lib.sh) stand in front of this text.

overlay=/persistent/overlay/data
conf=/etc/vantrel/vantrel.conf
phase=$SANDBOX_BOOT

expired() { sed -n 's/^expired://p' "$list"; }
id_at() { listed | sed -n "$(($1 + 1))p"; }
key() { sed -n "s/^$2=//p" "$data/$1/config"; }

# run_refresh ARG...: vantrel admin deploy ARG...; stdout, stderr and status in /tmp/out,
# /tmp/err, /tmp/rc.
run_refresh() {
  local rc=0
  vantrel admin deploy "$@" >/tmp/out 2>/tmp/err || rc=$?
  echo "$rc" >/tmp/rc
}
warning=$'Warning: full-merge refresh: changes made to the running system from now until the next boot will be lost\n.'

# What the running system writes after the refresh folded its layers.
write_after() {
  echo late >/usr/local/e2e/late
  echo late >/opt/e2e/late
}

# The new deployment N made by a refresh of the booted deployment: checkout, kernels, refs in
# both repositories, the pending-clean mark, the menu, the flag and "grub-reboot 0".
new_deployment_ok() {
  local n=$1
  [ -d "$data/$n/checkout" ] || fail "$n: checkout"
  ls /boot/immutable/"$n"/vmlinuz-* >/dev/null 2>&1 || fail "$n: kernel directory"
  [ -e "$data/$n/pending_clean_flag" ] || fail "$n: pending-clean mark"
  grep -qF "($n)" /boot/grub/grub.cfg || fail "$n: named by grub.cfg"
  same "$n: replaces the booted deployment" "$SANDBOX_BOOTED" "$(key "$n" replace)"
  local repo ref found
  for repo in /persistent/ostree/repo /sysroot/ostree/repo; do
    found=
    for ref in $(ostree refs --repo="$repo" | grep '^deployment/'); do
      [ "$repo" = /sysroot/ostree/repo ] && { found=1; break; }
      [ "$(ostree rev-parse --repo="$repo" "$ref")" = "${n%.*}" ] && { found=1; break; }
    done
    [ -n "$found" ] || fail "$n: deployment ref in $repo"
  done
  same "refresh flag" "644 0 regular empty file" "$(stat -c '%a %s %F' /run/vantrel/refresh-flag)"
  same "grub-reboot 0" "0" "$(tail -n1 /var/log/standins/grub-reboot.log)"
}

# The second refresh of a boot: skipped, nothing deployed, grub-reboot still run.
second_refresh_skipped() {
  local before
  before=$(cat "$list")
  run_refresh --refresh
  expect_run "second refresh" 0 "." "."
  same "second refresh leaves the list" "$before" "$(cat "$list")"
  same "second refresh runs grub-reboot 0 again" $'0\n0' "$(cat /var/log/standins/grub-reboot.log)"
}

full_merge_on() { printf 'refresh-full-merge-enabled = true\n' >>"$conf"; }

case $CASE:$phase in
regular:1)
  # A layer below, /opt shared, two deployments, the first booted: [A booted, B] -> [N, B].
  a=$SANDBOX_BOOTED b=$(id_at 1)
  old_upper=$(key "$a" upper)
  change_layers
  run_refresh --refresh
  expect_run "refresh" 0 "$ok_out" "."
  n=$(id_at 0)
  same "status list" "$n"$'\n'"$b" "$(listed)"
  new_deployment_ok "$n"
  same "the old upper is the new lower" "$old_upper" "$(key "$n" lower)"
  [ "$(key "$n" upper)" != "$old_upper" ] || fail "a fresh upper layer"
  same "shares /opt" "true" "$(key "$n" opt_shared_across_deploys)"
  # The follower B names the new mainline's /opt layers.
  same "B follows the /opt upper" "$(key "$n" opt_upper)" "$(key "$b" opt_upper)"
  same "B follows the /opt lower" "$(key "$n" opt_lower)" "$(key "$b" opt_lower)"
  [ -s /run/vantrel/merge-cache.json ] || fail "merge cache written"
  ostree rev-parse --repo=/persistent/ostree/repo tmp/merge-cache >/dev/null || fail "merge-cache ref"
  [ -d "$data/$a" ] || fail "the booted deployment stays on disk"
  second_refresh_skipped
  write_after
  view >"$keep/view"
  echo "$n" >"$keep/new"
  fsck_clean
  ;;
regular:2 | default:2 | append:2 | decouple:2)
  same "booted the refreshed deployment" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
  findmnt -n -o OPTIONS /usr | grep -q "layer-$(key "$SANDBOX_BOOTED" upper)/usr" || fail "/usr writes to the new upper layer"
  same "the same view after the reboot" "$(cat "$keep/view")" "$(view)"
  [ -e /usr/local/e2e/late ] || fail "a write after the refresh survives"
  ;;
default:1)
  # The lower layer is the deployment's own default directories; /opt not shared.
  a=$SANDBOX_BOOTED
  same "lower is default" "default" "$(key "$a" lower)"
  change_layers
  run_refresh --refresh
  expect_run "refresh" 0 "$ok_out" "."
  n=$(id_at 0)
  same "status list" "$n" "$(listed)"
  new_deployment_ok "$n"
  same "the old upper is the new lower" "$(key "$a" upper)" "$(key "$n" lower)"
  same "no /opt sharing" "false" "$(key "$n" opt_shared_across_deploys)"
  # Its /opt lower is the booted /opt upper, which is the new lower itself: no key.
  same "no opt_lower key" "" "$(grep '^opt_lower=' "$data/$n/config" || true)"
  write_after
  view >"$keep/view"
  echo "$n" >"$keep/new"
  fsck_clean
  ;;
single:1)
  # No lower layer: no new deployment; the booted configuration gets a new upper layer.
  a=$SANDBOX_BOOTED
  old_upper=$(key "$a" upper)
  before=$(cat "$list")
  change_layers
  run_refresh --refresh
  expect_run "single-layer refresh" 0 "." "."
  same "status list unchanged" "$before" "$(cat "$list")"
  same "the old upper is the lower" "$old_upper" "$(key "$a" lower)"
  [ "$(key "$a" upper)" != "$old_upper" ] || fail "a new upper layer"
  same "config keys" "upper lower replace time system_version opt_shared_across_deploys" \
    "$(sed 's/=.*//' "$data/$a/config" | xargs)"
  same "system version emptied" "" "$(key "$a" system_version)"
  same "refresh flag" "644 0 regular empty file" "$(stat -c '%a %s %F' /run/vantrel/refresh-flag)"
  same "grub-reboot 0" "0" "$(cat /var/log/standins/grub-reboot.log)"
  second_refresh_skipped
  view >"$keep/view"
  key "$a" upper >"$keep/upper"
  cp "$data/$a/config" "$keep/config"
  ;;
single:2)
  a=$SANDBOX_BOOTED
  same "the same view after the reboot" "$(cat "$keep/view")" "$(view)"
  findmnt -n -o OPTIONS /usr | grep -q "layer-$(cat "$keep/upper")/usr" || fail "/usr writes to the new upper layer"
  # Now with a layer below: the refresh of the next boot deploys.
  run_refresh --refresh
  expect_run "refresh in the next boot" 0 "$ok_out" "."
  n=$(id_at 0)
  same "status list" "$n" "$(listed)"
  same "the upper in use is the new lower" "$(cat "$keep/upper")" "$(key "$n" lower)"
  ;;
full-merge:1)
  # The key on, /opt not shared, three deployments: a regular refresh, then a full merge in the
  # same boot undoes it and folds both layers.
  full_merge_on
  a=$SANDBOX_BOOTED b=$(id_at 1) c=$(id_at 2)
  change_layers
  run_refresh --refresh
  expect_run "regular refresh" 0 "$ok_out" "."
  n1=$(id_at 0)
  same "after the regular refresh" "$n1"$'\n'"$b"$'\n'"$c" "$(listed)"
  run_refresh --refresh --full-merge
  expect_run "full merge" 0 "$ok_out" "$warning"
  n2=$(id_at 0)
  [ "$n2" != "$n1" ] || fail "a new deployment"
  same "after the full merge" "$n2"$'\n'"$b"$'\n'"$c" "$(listed)"
  new_deployment_ok "$n2"
  same "full merge: lower default" "default" "$(key "$n2" lower)"
  same "full merge: no /opt keys" "" "$(grep -e '^opt_upper=' -e '^opt_lower=' "$data/$n2/config" || true)"
  [ ! -d "$data/$n1" ] || fail "the undone deployment collected"
  same "grub-reboot after each" $'0\n0' "$(cat /var/log/standins/grub-reboot.log)"
  view >"$keep/view"
  write_after
  echo "$n2" >"$keep/new"
  fsck_clean
  ;;
full-merge:2)
  same "booted the full merge" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
  same "the same view after the reboot" "$(cat "$keep/view")" "$(view)"
  # What was written after the fold went into the old upper layer, which the new deployment
  # no longer stacks: what the warning said.
  [ ! -e /usr/local/e2e/late ] || fail "a write after the full merge is gone"
  ;;
full-merge-off:1)
  # The key off: --full-merge falls back to the regular refresh, without the warning.
  a=$SANDBOX_BOOTED
  run_refresh --refresh --full-merge
  expect_run "full merge, key off" 0 "$ok_out" "."
  n=$(id_at 0)
  same "regular: the old upper is the new lower" "$(key "$a" upper)" "$(key "$n" lower)"
  # A flag found, full merge asked with the key on, but the front entry alone: skipped.
  full_merge_on
  before=$(cat "$list")
  run_refresh --refresh --full-merge
  expect_run "full merge after the refresh of a one-entry list" 0 "." "."
  same "nothing undone" "$before" "$(cat "$list")"
  ;;
rollback:1)
  # After "admin rollback 1" the list is [B, A booted]: the refresh stands in for A and keeps
  # B, the rollback target, and the undo of a full merge gives back [A, B] before it folds.
  a=$SANDBOX_BOOTED b=$(id_at 1)
  rc=0
  vantrel admin rollback 1 >/tmp/out 2>/tmp/err || rc=$?
  same "rollback status" "0" "$rc"
  same "after the rollback" "$b"$'\n'"$a" "$(listed)"
  change_layers
  run_refresh --refresh
  expect_run "refresh after the rollback" 0 "$ok_out" "."
  n=$(id_at 0)
  same "the rollback target stays" "$n"$'\n'"$b" "$(listed)"
  new_deployment_ok "$n"
  [ -d "$data/$b/checkout" ] || fail "the rollback target is not collected"
  full_merge_on
  run_refresh --refresh --full-merge
  expect_run "full merge after the rollback" 0 "$ok_out" "$warning"
  n2=$(id_at 0)
  same "the rollback target stays after the full merge" "$n2"$'\n'"$b" "$(listed)"
  [ ! -d "$data/$n" ] || fail "the undone refresh collected"
  [ -d "$data/$b/checkout" ] || fail "the rollback target is not collected by the undo"
  view >"$keep/view"
  echo "$n2" >"$keep/new"
  fsck_clean
  ;;
rollback:2)
  same "booted the full merge" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
  same "the same view after the reboot" "$(cat "$keep/view")" "$(view)"
  same "the rollback target still listed" "$(cat "$keep/new")"$'\n'"$(id_at 1)" "$(listed)"
  ;;
replaced:1)
  # A refresh of this boot awaiting its reboot whose flag is gone: [X replaces B, C], B booted
  # and no longer listed. The new deployment stands in for X; C stays.
  x=$(id_at 0) b=$SANDBOX_BOOTED c=$(id_at 2)
  printf '%s\n%s\n' "$x" "$c" >"$list"
  sed -i "s/^replace=.*/replace=$b/" "$data/$x/config"
  run_refresh --refresh
  expect_run "refresh over a pending refresh" 0 "$ok_out" "."
  n=$(id_at 0)
  same "X leaves, C stays" "$n"$'\n'"$c" "$(listed)"
  new_deployment_ok "$n"
  ;;
cache:1)
  # A backup of this boot left the merge cache: the refresh reuses it, and the new deploy D
  # stays behind the refresh, which stands in for the booted deployment.
  a=$SANDBOX_BOOTED
  change_layers
  run_refresh
  expect_run "deploy" 0 "$ok_out" "."
  d=$(id_at 0)
  same "after the deploy" "$d"$'\n'"$a" "$(listed)"
  cache=$(cat /run/vantrel/merge-cache.json)
  refs=$(ostree rev-parse --repo=/persistent/ostree/repo tmp/merge-cache; ostree rev-parse --repo=/sysroot/ostree/repo tmp/merge-cache)
  run_refresh --refresh
  expect_run "refresh" 0 "$ok_out" "."
  n=$(id_at 0)
  same "D stays" "$n"$'\n'"$d" "$(listed)"
  new_deployment_ok "$n"
  same "cache reused" "$cache" "$(cat /run/vantrel/merge-cache.json)"
  same "cache refs reused" "$refs" "$(ostree rev-parse --repo=/persistent/ostree/repo tmp/merge-cache; ostree rev-parse --repo=/sysroot/ostree/repo tmp/merge-cache)"
  write_after
  view >"$keep/view"
  echo "$n" >"$keep/new"
  fsck_clean
  ;;
append:1)
  # The deprecated form on a rollback boot [X, B booted]: B becomes the default, then the
  # refresh stands in for it.
  x=$(id_at 0) b=$SANDBOX_BOOTED
  change_layers
  run_refresh --append
  expect_run "deploy --append" 0 $'Successfully set the OS at index 1 as the default OS.\n'"$ok_out" "."
  n=$(id_at 0)
  same "after --append" "$n"$'\n'"$x" "$(listed)"
  new_deployment_ok "$n"
  same "the old upper is the new lower" "$(key "$b" upper)" "$(key "$n" lower)"
  write_after
  view >"$keep/view"
  echo "$n" >"$keep/new"
  ;;
decouple:1)
  # Deployments that share /opt, the key now off: the new deployment stacks B's live /opt
  # upper as its /opt lower, so B gets a copy of its own.
  sed -i 's/^opt-shared-across-deploys = .*/opt-shared-across-deploys = false/' "$conf"
  a=$SANDBOX_BOOTED b=$(id_at 1)
  shared=$(key "$b" upper)
  same "A shares B's /opt upper" "$shared" "$(key "$a" opt_upper)"
  change_layers
  run_refresh --refresh
  expect_run "refresh" 0 "$ok_out" "."
  n=$(id_at 0)
  same "status list" "$n"$'\n'"$b" "$(listed)"
  new_deployment_ok "$n"
  same "no /opt sharing" "false" "$(key "$n" opt_shared_across_deploys)"
  same "its /opt lower is the shared upper" "$shared" "$(key "$n" opt_lower)"
  copy=$(key "$b" opt_upper)
  [ -n "$copy" ] && [ "$copy" != "$shared" ] || fail "B has a new /opt upper ($copy)"
  [ -d "$overlay/layer-$copy/opt" ] || fail "the copy's directory"
  diff -r "$overlay/layer-$shared/opt" "$overlay/layer-$copy/opt" >/dev/null || fail "the copy holds B's /opt upper"
  same "B's upper unchanged" "$shared" "$(key "$b" upper)"
  write_after
  view >"$keep/view"
  echo "$n" >"$keep/new"
  ;;
bootlock:1)
  # The boot lock busy: the refresh stops before its deploy, with the list as it was; waiting
  # for it, the refresh holds it from the deploy through the kernel commit.
  before=$(cat "$list")
  dirs=$(ls "$data" | xargs)
  mkdir -p /boot/immutable
  flock /boot/immutable/lock sleep 60 &
  holder=$!
  for _ in $(seq 50); do flock -n /boot/immutable/lock true || break; sleep 0.1; done
  run_refresh --refresh
  same "busy boot lock: exit status" "1" "$(cat /tmp/rc)"
  [[ $(cat /tmp/err) == "Error: failed to refresh: failed to refresh: failed to lock boot: "* ]] || {
    fail "busy boot lock: stderr"
    cat /tmp/err
  }
  same "busy boot lock: list unchanged" "$before" "$(cat "$list")"
  same "busy boot lock: no new deployment" "$dirs" "$(ls "$data" | xargs)"
  [ ! -e /run/vantrel/refresh-flag ] || fail "busy boot lock: no refresh flag"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  (flock /boot/immutable/lock sleep 3) &
  holder=$!
  for _ in $(seq 50); do flock -n /boot/immutable/lock true || break; sleep 0.1; done
  rc=0
  vantrel --wait-boot admin deploy --refresh >/tmp/out 2>/tmp/err || rc=$?
  wait "$holder" || true
  same "waiting for the boot lock: exit status" "0" "$rc"
  n=$(id_at 0)
  new_deployment_ok "$n"
  ;;
cache:2)
  same "booted the refreshed deployment" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
  same "the same view after the reboot" "$(cat "$keep/view")" "$(view)"
  ;;
*)
  echo "unknown case $CASE:$phase" >&2
  exit 2
  ;;
esac
[ "$fails" -eq 0 ]
