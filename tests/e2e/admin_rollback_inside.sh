#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the rollback case named by CASE, in the boot
# SANDBOX_BOOT (1, and 2 after a reboot). Every deployment's kernel directory gets
# kernel files of its own content first, so that /boot shows whose kernels it holds. Exits
# non-zero, showing what differed, when something is not as expected.
set -euo pipefail
data=/persistent/ostree/data
list=$data/status.list
overlay=/persistent/overlay/data
hooks=/var/lib/orvane-rollback-hooks
marker=/boot/immutable/.kernel-sync-pending
phase=${SANDBOX_BOOT:-1}

fails=0
fail() { echo "FAIL $CASE: $*"; fails=$((fails + 1)); }
# want NAME GOT WANTED
want() { [ "$2" = "$3" ] || { fail "$1"; diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") || true; }; }
listed() { sed -e 's/[[:space:]]//g' -e '/^$/d' -e '/:/d' "$list"; }
id_at() { listed | sed -n "$(($1 + 1))p"; }

kernel_names() { (cd "$1" && ls -1 | grep -E '^(vmlinuz|initrd\.img|config|System\.map)-' || true); }
# /boot holds exactly the kernel set of /boot/immutable/ID, byte for byte.
boot_is() {
  local id=$1 f
  [ "$(kernel_names /boot)" = "$(kernel_names "/boot/immutable/$id")" ] || return 1
  for f in $(kernel_names /boot); do cmp -s "/boot/$f" "/boot/immutable/$id/$f" || return 1; done
}
# Each listed deployment's kernel files get a content of their own; /boot the default's.
distinct_kernels() {
  local id f
  for id in $(listed); do
    for f in $(kernel_names "/boot/immutable/$id"); do
      rm -f "/boot/immutable/$id/$f"
      printf '%s of %s\n' "$f" "$id" >"/boot/immutable/$id/$f"
    done
  done
  for f in $(kernel_names /boot); do rm -f "/boot/$f"; done
  id=$(id_at 0)
  for f in $(kernel_names "/boot/immutable/$id"); do cp "/boot/immutable/$id/$f" "/boot/$f"; done
  boot_is "$id" || fail "set up /boot"
}

# The can-rollback answer in text and JSON: CAN TIME NAME AUTO REBOOT.
can_rollback_is() {
  local can=$1 time=$2 name=$3 auto=$4 reboot=$5 text json rc=0
  if [ "$can" = true ]; then
    text=$(printf 'Can Rollback: true\nTime: %s\nName: %s\nAuto: %s\nReboot: %s' \
      "$(LC_ALL=C date -d "@$time" '+%a, %d %b %Y %H:%M:%S %z')" "$name" "$auto" "$reboot")
  else
    text="Can Rollback: false"
  fi
  out=$(vantrel admin rollback --can-rollback 2>/tmp/err; echo .) || rc=$?
  want "can-rollback text (status $rc)" "${out%.}" "$text"$'\n'
  json=$(printf '{"code":0,"message":"success","error":null,"data":{"version":1,"can_rollback":%s,"time":%s,"name":"%s","auto":%s,"reboot":%s}}' \
    "$can" "$time" "$name" "$auto" "$reboot")
  rc=0
  out=$(vantrel -j admin rollback -c 2>/tmp/err; echo .) || rc=$?
  want "can-rollback json (status $rc)" "${out%.}" "$json"$'\n'
  [ ! -s /tmp/err ] || { fail "can-rollback wrote on stderr"; cat /tmp/err; }
}
cfg_time() { sed -n 's/^time=//p' "$data/$1/config"; }
name="Orvane 1 Community"
never() { can_rollback_is false 0 "" false false; }

# hook NAME [EXIT]: a hook that records its run and prints one line.
hook() {
  mkdir -p "$hooks"
  printf '#!/bin/sh\necho %s >>/tmp/hooks-run\necho "output of %s"\nexit %s\n' "$1" "$1" "${2:-0}" >"$hooks/$1"
  chmod 0755 "$hooks/$1"
}

case $CASE:$phase in
can-default:1)
  # The booted default: nothing to complete until a rollback to it awaits its first boot.
  booted=$SANDBOX_BOOTED
  never
  touch "$overlay/$booted/snapshot_rollback_flag"
  can_rollback_is true "$(cfg_time "$booted")" "$name" true false
  # A deployment that is not the default and was not booted as a rollback.
  other=$(id_at 1)
  printf '%s\n%s\n' "$other" "$booted" >"$list"
  never
  test ! -e /var/log/vantrel/history.log || fail "history written by --can-rollback"
  ;;
can-rollback-boot:1)
  booted=$SANDBOX_BOOTED default=$(id_at 0)
  can_rollback_is true "$(cfg_time "$booted")" "$name" false true
  touch "$data/$default/upgrade_failed_flag"
  can_rollback_is true "$(cfg_time "$booted")" "$name" true true
  cp /etc/vantrel/vantrel.conf /tmp/vantrel.conf
  printf '[global]\nauto-rollback-on-failure = false\n' >>/etc/vantrel/vantrel.conf
  can_rollback_is true "$(cfg_time "$booted")" "$name" false true
  cp /tmp/vantrel.conf /etc/vantrel/vantrel.conf
  # The argument rules and refusals.
  for args in "-c 1|Error: deployment ID or index cannot be used with --can-rollback" \
              "|Error: deployment ID or index cannot be empty" \
              "1 2|Error: accepts at most 1 arg(s), received 2"; do
    a=${args%%|*} w=${args#*|} rc=0
    if [ -z "$a" ]; then vantrel admin rollback "" >/tmp/out 2>/tmp/err || rc=$?
    else
      # shellcheck disable=SC2086
      vantrel admin rollback $a >/tmp/out 2>/tmp/err || rc=$?
    fi
    want "refusal '$a' status" "$rc" 1
    want "refusal '$a'" "$(cat /tmp/err)" "$w"
    [ ! -s /tmp/out ] || fail "refusal '$a' wrote on stdout"
  done
  test ! -e /var/log/vantrel/history.log || fail "history written by a refusal"
  ;;
auto:1)
  # As deploy --backup leaves it after an upgrade of the default that failed: the default
  # marked, GRUB pointed at the backup, and the machine booted the backup (entry 1).
  distinct_kernels
  booted=$SANDBOX_BOOTED default=$(id_at 0) third=$(id_at 2)
  touch "$data/$default/upgrade_failed_flag"
  mkdir -p /etc/default/grub.d
  echo GRUB_DEFAULT=1 >/etc/default/grub.d/16_orvane_immutable.cfg
  printf 'GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n' >/etc/default/grub.d/11_ypq.cfg
  hook 10-first
  hook 20-second
  can_rollback_is true "$(cfg_time "$booted")" "$name" true true
  rc=0
  vantrel --verbose admin rollback >/tmp/out 2>/tmp/err || rc=$?
  want "rollback status" "$rc" 0
  want "status list" "$(cat "$list")" "$booted"$'\n'"$third"
  boot_is "$booted" || fail "/boot does not hold the booted deployment's kernels"
  test ! -e "$marker" || fail "marker left"
  test ! -e /etc/default/grub.d/16_orvane_immutable.cfg || fail "GRUB defaults file left"
  want "desktop GRUB defaults" "$(cat /etc/default/grub.d/11_ypq.cfg)" $'GRUB_TIMEOUT=5\nGRUB_DEFAULT=0'
  want "hooks run" "$(cat /tmp/hooks-run)" $'10-first\n20-second'
  grep -qF "rollback hook succeed,output:output of 10-first"$'\n'"output of 20-second" /tmp/err ||
    { fail "hook output not logged"; cat /tmp/err; }
  test -e "$overlay/$booted/var_upper_confirm_rollback_flag" || fail "no confirm flag"
  # The failed default is collected.
  test ! -e "$data/$default" || fail "failed default's directory left"
  test ! -e "/boot/immutable/$default" || fail "failed default's kernels left"
  grep -q "^Deploy: $booted\$" /var/log/vantrel/history.log || fail "no history entry"
  grep -c "menuentry" /boot/grub/grub.cfg | grep -qx 2 || fail "menu not regenerated"
  ;;
auto:2)
  # Booted again into the new default: nothing more to complete.
  want "booted" "$SANDBOX_BOOTED" "$(id_at 0)"
  never
  rc=0
  vantrel admin rollback >/tmp/out 2>/tmp/err || rc=$?
  want "second rollback status" "$rc" 1
  want "second rollback" "$(cat /tmp/err)" "Error: cannot rollback"
  ;;
keep:1)
  # A rollback boot while the default did not fail: the previous default stays second.
  distinct_kernels
  booted=$SANDBOX_BOOTED default=$(id_at 0)
  hook 10-fails 3
  hook 20-runs
  rc=0
  vantrel admin rollback >/tmp/out 2>/tmp/err || rc=$?
  want "rollback status" "$rc" 0
  want "status list" "$(listed | head -n 2)" "$booted"$'\n'"$default"
  test -e "$data/$default/rollback_backup_flag" || fail "no rollback backup mark"
  want "hooks run" "$(cat /tmp/hooks-run)" $'10-fails\n20-runs'
  grep -q "^failed to run rollback hook $hooks/10-fails: exit status 3\$" /tmp/out || { fail "hook failure not reported"; cat /tmp/out; }
  boot_is "$booted" || fail "/boot does not hold the booted deployment's kernels"
  ;;
promote:1)
  # Promotion of a deployment that is not running, by index: the next boot goes to it.
  distinct_kernels
  booted=$SANDBOX_BOOTED chosen=$(id_at 2) second=$(id_at 1)
  hook 10-hook
  rc=0
  vantrel admin rollback 2 >/tmp/out 2>/tmp/err || rc=$?
  want "promotion status" "$rc" 0
  want "promotion output" "$(cat /tmp/out)" "Successfully set the OS at index 2 as the default OS."
  want "status list" "$(cat "$list")" "$chosen"$'\n'"$booted"$'\n'"$second"
  want "grub-reboot" "$(cat /var/log/standins/grub-reboot.log)" "0"
  boot_is "$chosen" || fail "/boot does not hold the promoted deployment's kernels"
  test -e "$overlay/$chosen/snapshot_rollback_flag" || fail "no rollback request"
  test -e "$overlay/$chosen/var_upper_confirm_rollback_flag" || fail "no confirm flag"
  test -e "$data/$booted/rollback_backup_flag" || fail "no rollback backup mark"
  test ! -e /tmp/hooks-run || fail "hooks run before the first boot"
  grep -q "^Deploy: $chosen\$" /var/log/vantrel/history.log || fail "no history entry"
  ;;
promote:2)
  # Its first boot: the simplified rollback completes it.
  booted=$SANDBOX_BOOTED
  want "booted" "$booted" "$(id_at 0)"
  can_rollback_is true "$(cfg_time "$booted")" "$name" true false
  before=$(cat "$list")
  rc=0
  vantrel admin rollback >/tmp/out 2>/tmp/err || rc=$?
  want "simplified status" "$rc" 0
  want "hooks run" "$(cat /tmp/hooks-run)" "10-hook"
  test ! -e "$overlay/$booted/snapshot_rollback_flag" || fail "request left"
  want "status list" "$(cat "$list")" "$before"
  never
  ;;
promote-booted:1)
  # Promotion of the running deployment by ID: completed at once, no request left.
  distinct_kernels
  booted=$SANDBOX_BOOTED default=$(id_at 0)
  hook 10-hook
  rc=0
  vantrel admin rollback "$booted" >/tmp/out 2>/tmp/err || rc=$?
  want "promotion status" "$rc" 0
  want "status list head" "$(listed | head -n 2)" "$booted"$'\n'"$default"
  want "hooks run" "$(cat /tmp/hooks-run)" "10-hook"
  test ! -e "$overlay/$booted/snapshot_rollback_flag" || fail "request left"
  want "grub-reboot" "$(cat /var/log/standins/grub-reboot.log)" "0"
  boot_is "$booted" || fail "/boot does not hold the booted deployment's kernels"
  for t in 0 "$booted" x1 9; do
    rc=0
    vantrel admin rollback "$t" >/tmp/out 2>/tmp/err || rc=$?
    want "refused $t" "$rc" 1
  done
  want "refusal text" "$(cat /tmp/err)" 'Error: deployment index "9" out of range'
  # Shutdown was held off while the promotion ran, and only then.
  want "inhibitor" "$(head -n 2 /var/log/standins/bus.log)" \
    '{"service":"login1","method":"Inhibit","args":["shutdown","vantrel","Rollback system","block"],"id":1}'$'\n''{"service":"login1","event":"released","id":1}'
  ;;
fault:1)
  # The menu cannot be generated after the kernels were copied: /boot gets the default's back.
  distinct_kernels
  default=$(id_at 0)
  before=$(cat "$list")
  echo "menu broken" >/var/log/standins/grub-mkconfig.fail
  for args in "" 2; do
    rc=0
    # shellcheck disable=SC2086
    vantrel admin rollback $args >/tmp/out 2>/tmp/err || rc=$?
    want "failed rollback '$args' status" "$rc" 1
    grep -q "^Error: failed to set default os by deploy ID " /tmp/err || { fail "error text '$args'"; cat /tmp/err; }
    boot_is "$default" || fail "/boot does not hold the default's kernels after '$args'"
    test ! -e "$marker" || fail "marker left after '$args'"
    want "status list after '$args'" "$(cat "$list")" "$before"
  done
  rm /var/log/standins/grub-mkconfig.fail
  # A crash while the menu is generated: the next changing command puts the kernels back.
  cp /usr/sbin/grub-mkconfig /tmp/grub-mkconfig.real
  printf '#!/bin/sh\nkill -9 $PPID\nsleep 5\n' >/usr/sbin/grub-mkconfig
  rc=0
  vantrel admin rollback 2 >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" -ne 0 ] || fail "killed rollback succeeded"
  cp /tmp/grub-mkconfig.real /usr/sbin/grub-mkconfig
  test -e "$marker" || fail "no marker after the crash"
  boot_is "$(id_at 2)" || fail "the crash happened before the copy"
  rc=0
  vantrel admin rollback 0 >/tmp/out 2>/tmp/err || rc=$?
  want "next command" "$(cat /tmp/err)" "Error: deployment $default is already the default deployment"
  boot_is "$default" || fail "/boot does not hold the default's kernels after the clean-up"
  test ! -e "$marker" || fail "marker left after the clean-up"
  want "status list after the crash" "$(cat "$list")" "$before"
  ;;
backup-auto:1)
  # The pre-upgrade backup for real: a copy of the running system second, GRUB pointed at it.
  rc=0
  vantrel admin deploy --backup 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
  want "deploy --backup status" "$rc" 0
  want "backup placed second" "$(id_at 0)" "$SANDBOX_BOOTED"
  test -e "$data/$SANDBOX_BOOTED/upgrade_failed_flag" || fail "booted deployment not marked"
  ;;
backup-auto:2)
  # The upgrade failed and the machine booted the backup: the automatic rollback drops the
  # failed default and brings the expired deployment back.
  booted=$SANDBOX_BOOTED default=$(id_at 0)
  expired=$(sed -n 's/^expired://p' "$list")
  want "booted the backup" "$booted" "$(id_at 1)"
  can_rollback_is true "$(cfg_time "$booted")" "$name" true true
  rc=0
  vantrel admin rollback >/tmp/out 2>/tmp/err || rc=$?
  want "rollback status" "$rc" 0
  want "status list" "$(cat "$list")" "$booted"$'\n'"$expired"
  boot_is "$booted" || fail "/boot does not hold the backup's kernels"
  test ! -e "$data/$default" || fail "failed default left"
  test -d "/boot/immutable/$expired" || fail "returned deployment without kernels"
  never
  ;;
finalize:1)
  # An upgrade accepted: finalize takes back what deploy --backup set up.
  booted=$SANDBOX_BOOTED
  rc=0
  vantrel admin deploy --backup 3>/dev/null >/tmp/out 2>/tmp/err || rc=$?
  want "deploy --backup status" "$rc" 0
  ids=$(listed)
  grep -q '^expired:' "$list" || fail "no expired entry to drop"
  test -e /etc/default/grub.d/16_orvane_immutable.cfg || fail "no GRUB defaults file"
  test -e /run/vantrel/merge-cache.json || fail "no merge cache"
  rc=0
  vantrel admin deploy --finalize >/tmp/out 2>/tmp/err || rc=$?
  want "finalize status" "$rc" 0
  want "status list" "$(cat "$list")" "$ids"
  test ! -e /etc/default/grub.d/16_orvane_immutable.cfg || fail "GRUB defaults file left"
  test ! -e "$data/$booted/upgrade_failed_flag" || fail "upgrade-failed mark left"
  test -e "$data/$booted/pending_clean_flag" || fail "no pending-clean mark"
  test ! -e /run/vantrel/merge-cache.json || fail "merge cache file left"
  for repo in /persistent/ostree/repo /sysroot/ostree/repo; do
    ! ostree refs --repo="$repo" | grep -qx tmp/merge-cache || fail "merge-cache ref left in $repo"
  done
  grep -c menuentry /boot/grub/grub.cfg | grep -qx "$(listed | wc -l)" || fail "menu not regenerated"
  grep -qF '"args":["shutdown","vantrel","Finalize upgrade system process","block"]' /var/log/standins/bus.log ||
    { fail "no inhibitor for finalize"; cat /var/log/standins/bus.log; }
  ;;
*)
  echo "unknown case $CASE:$phase" >&2
  exit 2
  ;;
esac
[ "$fails" -eq 0 ]
