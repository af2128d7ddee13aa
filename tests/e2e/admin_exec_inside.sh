#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the `vantrel admin exec` case named in CASE,
# judged by the exit status, the bytes on standard output and error, the files that the program
# and the follow-ups leave (the package database, the merge marks, the kernel store, the menu
# generator's log) and what the program saw (environment, first argument, mask, mounts, lock).
# Exits non-zero, showing what differs, when something is not as expected.
set -euo pipefail
data=/persistent/ostree/data
booted=$SANDBOX_BOOTED
ovl=/persistent/overlay/data/$booted
kver=$(ls /boot | sed -n 's/^vmlinuz-//p' | head -n1)
nl=$'\n'

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# run OUT ERR ARG...: vantrel ARG... with its exit status in $rc.
run() {
  local out=$1 err=$2
  shift 2
  rc=0
  vantrel "$@" >"$out" 2>"$err" || rc=$?
}

# expect NAME STATUS OUT ERR: the exit status and the exact bytes of both streams of the last run.
expect() {
  local name=$1 status=$2 out=$3 err=$4
  if [ "$rc" != "$status" ] || [ "$(cat /tmp/out; echo .)" != "$out." ] || [ "$(cat /tmp/err; echo .)" != "$err." ]; then
    fail "$name: status $rc (want $status)"
    echo "--- stdout"; cat /tmp/out; echo "--- stderr"; cat /tmp/err
  fi
}

# make_deb NAME VERSION: a package of one file /usr/share/NAME/NAME.txt, built by dpkg-deb.
make_deb() {
  local name=$1 version=$2 d=/tmp/deb-$1
  mkdir -p "$d/DEBIAN" "$d/usr/share/$name"
  cat >"$d/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: all
Maintainer: Test <root@localhost>
Description: test package $name
EOF
  cat >"$d/DEBIAN/postinst" <<'EOF'
#!/bin/sh
# The marker of the run, as a package script reads it.
echo "postinst RUN_BY_VANTREL=${RUN_BY_VANTREL:-unset}" >>/var/log/vt-e2e-postinst.log
EOF
  chmod 0755 "$d/DEBIAN/postinst"
  echo "$name $version" >"$d/usr/share/$name/$name.txt"
  dpkg-deb --root-owner-group --build "$d" "/tmp/$name.deb" >/dev/null
}

mark=$data/$booted/merge_modification_flag

case $CASE in
dpkg)
  # /usr is read-only here: the package lands through the remount of the run's own namespace.
  [ "$(findmnt -n -o OPTIONS --mountpoint /usr | cut -d, -f1)" = ro ] || fail "/usr is not read-only"
  make_deb vt-e2e-one 1.0
  make_deb vt-e2e-two 2.0
  run /tmp/out /tmp/err admin exec -- dpkg -i /tmp/vt-e2e-one.deb
  [ "$rc" = 0 ] || { fail "dpkg -i: status $rc"; cat /tmp/out /tmp/err; }
  grep -q "^Setting up vt-e2e-one (1.0)" /tmp/out || { fail "dpkg's output not passed through"; cat /tmp/out; }
  [ "$(cat /usr/share/vt-e2e-one/vt-e2e-one.txt 2>&1)" = "vt-e2e-one 1.0" ] || fail "package file missing in /usr"
  [ -e "$ovl/usr-upper/share/vt-e2e-one/vt-e2e-one.txt" ] || [ -n "$(find /persistent/overlay/data -path '*usr/share/vt-e2e-one/vt-e2e-one.txt' -print -quit)" ] ||
    fail "package file not in a modification layer"
  [ "$(dpkg-query -W -f '${Status} ${Version}' vt-e2e-one)" = "install ok installed 1.0" ] || fail "not in the package database"
  [ "$(cat /var/log/vt-e2e-postinst.log)" = "postinst RUN_BY_VANTREL=1" ] || { fail "postinst marker"; cat /var/log/vt-e2e-postinst.log; }
  [ "$(findmnt -n -o OPTIONS --mountpoint /usr | cut -d, -f1)" = ro ] || fail "/usr became writable outside the run"
  # The merge of modifications is off by default: no mark, no backups.
  [ ! -e "$mark" ] || fail "merge mark without merge-modification-enabled"
  [ ! -e "$ovl/usr-upper.bak" ] || fail "backup without merge-modification-enabled"

  # Switched on: a run that changes the package database arms the merge.
  printf '[global]\nmerge-modification-enabled = true\n' >>/etc/vantrel/vantrel.conf
  run /tmp/out /tmp/err admin exec -- dpkg-query -W vt-e2e-one
  [ "$rc" = 0 ] && [ "$(cat /tmp/out)" = "vt-e2e-one"$'\t'"1.0" ] || { fail "dpkg-query: $rc"; cat /tmp/out /tmp/err; }
  [ ! -e "$mark" ] || fail "merge mark after a run that changed nothing"
  # A failing run passes its status on and follows nothing up, whatever it changed.
  run /tmp/out /tmp/err admin exec -- dpkg -i /tmp/no-such.deb
  [ "$rc" = 2 ] || fail "dpkg -i of a missing file: status $rc (dpkg says 2 for a fatal error)"
  grep -q "no-such.deb" /tmp/err || { fail "dpkg's error not passed through"; cat /tmp/err; }
  run /tmp/out /tmp/err admin exec -- sh -c 'touch /var/lib/dpkg/status; exit 1'
  [ "$rc" = 1 ] || fail "failing run after a change: status $rc"
  [ ! -e "$mark" ] || fail "merge mark after a failed run"
  run /tmp/out /tmp/err admin exec -- dpkg -i /tmp/vt-e2e-two.deb
  [ "$rc" = 0 ] || { fail "second dpkg -i: status $rc"; cat /tmp/out /tmp/err; }
  [ "$(dpkg-query -W -f '${Status}' vt-e2e-two)" = "install ok installed" ] || fail "second package not installed"
  [ -e "$mark" ] || fail "no merge mark after the package database changed"
  for part in usr etc opt; do
    [ -d "$ovl/$part-upper.bak" ] || fail "no backup of the $part lower layer"
  done
  [ "$(stat -c %i "$ovl/usr-upper/share/sandbox/lower.txt")" = "$(stat -c %i "$ovl/usr-upper.bak/share/sandbox/lower.txt")" ] ||
    fail "the usr backup is not hard-linked"
  ;;
statuses)
  # Exit statuses pass through unchanged; a signal and a missing program give 255, silently,
  # also in JSON mode. /usr is read-only, so each run goes through the re-executed child.
  for want in 0 3 100; do
    run /tmp/out /tmp/err admin exec -- sh -c "echo out; echo err >&2; exit $want"
    expect "exit $want" "$want" "out$nl" "err$nl"
  done
  run /tmp/out /tmp/err admin exec -- sh -c 'kill -KILL $$'
  expect "killed by a signal" 255 "" ""
  run /tmp/out /tmp/err admin exec -- no-such-program --flag
  expect "a program that does not exist" 255 "" ""
  run /tmp/out /tmp/err --json admin exec -- /usr/bin/false
  expect "JSON mode prints nothing of its own" 1 "" ""
  run /tmp/out /tmp/err admin exec
  expect "no command" 1 "" "Error: length of args not matched$nl"
  run /tmp/out /tmp/err admin exec --
  expect "no command after --" 1 "" "Error: length of args not matched$nl"
  # Standard input passes through too.
  rc=0
  printf 'from stdin\n' | vantrel admin exec -- cat >/tmp/out 2>/tmp/err || rc=$?
  expect "standard input" 0 "from stdin$nl" ""

  # The environment: one marker, the last entry, also when the caller had one.
  for caller in "" "RUN_BY_VANTREL=0" "RUN_BY_VANTREL=1"; do
    rc=0
    env ${caller:+"$caller"} vantrel admin exec -- env >/tmp/out 2>/tmp/err || rc=$?
    [ "$rc" = 0 ] || fail "env with '$caller': status $rc"
    [ "$(grep -c '^RUN_BY_VANTREL=' /tmp/out)" = 1 ] || { fail "markers with '$caller'"; grep RUN_BY /tmp/out; }
    [ "$(tail -n1 /tmp/out)" = RUN_BY_VANTREL=1 ] || { fail "marker not last with '$caller'"; tail -n2 /tmp/out; }
  done

  # ".real": the file keeps its name, the program's first argument loses the suffix.
  mkdir -p /tmp/bin
  cp /usr/bin/cat /tmp/bin/dpkg.real
  rc=0
  PATH=/tmp/bin:$PATH vantrel admin exec -- dpkg.real /proc/self/cmdline >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" = 0 ] && [ "$(tr '\0' ' ' </tmp/out)" = "dpkg /proc/self/cmdline " ] || { fail "argv[0] of dpkg.real"; cat /tmp/out /tmp/err; }
  run /tmp/out /tmp/err admin exec -- /tmp/bin/dpkg.real /proc/self/cmdline
  [ "$rc" = 0 ] && [ "$(tr '\0' ' ' </tmp/out)" = "/tmp/bin/dpkg /proc/self/cmdline " ] || { fail "argv[0] of /tmp/bin/dpkg.real"; cat /tmp/out; }

  # As root: the trees writable in the run's own namespace, the lock held by vantrel meanwhile,
  # the mask 022 whatever the caller's.
  outer_ns=$(readlink /proc/self/ns/mnt)
  probe='echo "ns $(readlink /proc/self/ns/mnt)"; for t in /usr /boot /sysroot/ostree; do echo "$t $(findmnt -n -o OPTIONS --target $t | cut -d, -f1)"; done; echo "umask $(umask)"; if grep -q "FLOCK .* WRITE $PPID " /proc/locks; then echo locked; else echo unlocked; fi'
  rc=0
  (umask 077 && vantrel --verbose admin exec -- sh -c "$probe" >/tmp/out 2>/tmp/err) || rc=$?
  [ "$rc" = 0 ] || { fail "root probe: status $rc"; cat /tmp/err; }
  [ "$(sed -n 's/^ns //p' /tmp/out)" != "$outer_ns" ] || fail "root run in the caller's mount namespace"
  [ "$(grep -v '^ns ' /tmp/out)" = "/usr rw$nl/boot rw$nl/sysroot/ostree rw${nl}umask 0022${nl}locked" ] || { fail "root probe"; cat /tmp/out; }
  grep -q "Old umask is 77, resetting to 022 (Force)" /tmp/err || { fail "no umask warning"; cat /tmp/err; }
  [ "$(findmnt -n -o OPTIONS --mountpoint /usr | cut -d, -f1)" = ro ] || fail "/usr writable outside the run"

  # Another run holds the operation lock: exec goes on without it.
  rc=0
  flock -n /var/lib/vantrel/lock vantrel admin exec -- sh -c "$probe" >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" = 0 ] && [ "$(tail -n1 /tmp/out)" = unlocked ] || { fail "run beside a held lock: $rc"; cat /tmp/out /tmp/err; }

  # An ordinary user: no remount, no lock, no new namespace; marker and mask all the same.
  rc=0
  (umask 077 && setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env RUN_BY_VANTREL=x vantrel --verbose admin exec -- sh -c "$probe; env" >/tmp/out 2>/tmp/err) || rc=$?
  [ "$rc" = 0 ] || { fail "user probe: status $rc"; cat /tmp/err; }
  [ "$(sed -n 's/^ns //p' /tmp/out)" = "$outer_ns" ] || fail "user run in another mount namespace"
  [ "$(sed -n '2,6p' /tmp/out)" = "/usr ro$nl/boot ro$nl/sysroot/ostree ro${nl}umask 0022${nl}unlocked" ] || { fail "user probe"; cat /tmp/out; }
  [ "$(grep -c '^RUN_BY_VANTREL=' /tmp/out)" = 1 ] && grep -qx RUN_BY_VANTREL=1 /tmp/out || fail "user run marker"
  grep -q "Old umask is 77, resetting to 022 (Force)" /tmp/err || { fail "no umask warning for the user"; cat /tmp/err; }
  rc=0
  setpriv --reuid=65534 --regid=65534 --clear-groups -- vantrel admin exec -- sh -c 'exit 7' >/tmp/out 2>/tmp/err || rc=$?
  expect "user run's status" 7 "" ""
  ;;
initramfs)
  # /boot lacks a kernel file: the check before the run restores the booted deployment's set;
  # after it, /boot becomes the default deployment's kernel store and the menu is generated
  # again from the live list.
  run /tmp/out /tmp/err admin exec -- rm "/boot/System.map-$kver"
  [ "$rc" = 0 ] && [ ! -e "/boot/System.map-$kver" ] || fail "removing a kernel file: $rc"
  default=$(sed -n 1p $data/status.list | tr -d '[:space:]')
  menu_calls=0
  [ ! -e /var/log/standins/grub-mkconfig.log ] || menu_calls=$(wc -l </var/log/standins/grub-mkconfig.log)
  run /tmp/out /tmp/err admin exec -- update-initramfs -u
  [ "$rc" = 0 ] || { fail "update-initramfs: status $rc"; cat /tmp/out /tmp/err; }
  grep -q "update-initramfs: Generating /boot/initrd.img-$kver" /tmp/err || { fail "generator output"; cat /tmp/err; }
  [ "$(cat /var/log/standins/update-initramfs.log)" = "-u" ] || fail "generator call"
  new="initrd $kver from update-initramfs -u"
  [ "$(cat "/boot/initrd.img-$kver")" = "$new" ] || fail "/boot image not rebuilt"
  [ "$(cat "/boot/System.map-$kver")" = "ffffffff81000000 T _stext" ] || fail "missing kernel file not restored"
  [ "$(cat "/boot/immutable/$default/initrd.img-$kver")" = "$new" ] || fail "kernel store of the default not synced"
  [ -e "/boot/immutable/$default/System.map-$kver" ] || fail "kernel store lacks System.map"
  [ "$(ostree cat --repo=/boot/immutable/repo "boot/$default" "/initrd.img-$kver")" = "$new" ] || fail "boot ref not committed"
  [ "$(wc -l </var/log/standins/grub-mkconfig.log)" = $((menu_calls + 1)) ] || fail "menu not generated once"
  tail -n1 /var/log/standins/grub-mkconfig.log | grep -q " ORVANE_IMMUTABLE_STATUS_LIST_FILE$" ||
    { fail "menu not generated from the live list"; tail -n1 /var/log/standins/grub-mkconfig.log; }
  grep -q "menuentry 'Orvane ($default)'" /boot/grub/grub.cfg || fail "menu lacks the default"

  # Through its ".real" name it is an initramfs run all the same.
  ln -s /usr/sbin/update-initramfs /tmp/update-initramfs.real
  run /tmp/out /tmp/err admin exec -- /tmp/update-initramfs.real -c -k "$kver"
  [ "$rc" = 0 ] || fail "update-initramfs.real: status $rc"
  new="initrd $kver from update-initramfs -c"
  [ "$(cat "/boot/immutable/$default/initrd.img-$kver")" = "$new" ] || fail "kernel store not synced after .real"
  [ "$(wc -l </var/log/standins/grub-mkconfig.log)" = $((menu_calls + 2)) ] || fail "menu not generated after .real"

  # A failing generator: its status, and neither sync nor menu.
  echo "no space left" >/var/log/standins/update-initramfs.fail
  run /tmp/out /tmp/err admin exec -- update-initramfs -u
  expect "failing generator" 1 "" "no space left$nl"
  [ "$(wc -l </var/log/standins/grub-mkconfig.log)" = $((menu_calls + 2)) ] || fail "menu generated after a failure"
  rm /var/log/standins/update-initramfs.fail
  # Another program's run touches neither.
  run /tmp/out /tmp/err admin exec -- true
  [ "$(wc -l </var/log/standins/grub-mkconfig.log)" = $((menu_calls + 2)) ] || fail "menu generated after true"
  ;;
guard)
  run /tmp/out /tmp/err admin exec -- touch /tmp/ran
  expect "guard" 1 "" "Error: operation not supported. The system currently has a writable layer overlay.
Please disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.$nl"
  [ ! -e /tmp/ran ] || fail "the program ran despite the guard"
  run /tmp/out /tmp/err admin exec
  expect "guard before the empty command" 1 "" "Error: operation not supported. The system currently has a writable layer overlay.
Please disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.$nl"
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "$fails failure(s)"
  exit 1
fi
echo "all inside checks passed"
