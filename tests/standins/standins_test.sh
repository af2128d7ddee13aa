#!/bin/bash
# Drives the stand-ins as their callers do: the shell stand-ins with a log directory of their
# own, bus_standin on a private dbus-daemon, called with busctl.
set -euo pipefail
bus_standin=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/vt-standins-test.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fails=0
check() {  # check NAME COMMAND...: reports and counts a failed expectation
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }

export STANDIN_LOG_DIR=$tmp/logs

# grub-mkconfig: a menu from the pending list, the live list as fall-back, the call logged.
printf 'aaa.0\n  bbb.1 \n\nexpired:ccc.0\n' >"$tmp/pending.list"
ORVANE_IMMUTABLE_STATUS_LIST_FILE=$tmp/pending.list "$here/grub-mkconfig" -o "$tmp/grub.cfg" 2>"$tmp/err"
check "menu has the default entry first" bash -c "grep -m1 menuentry '$tmp/grub.cfg' | grep -q aaa.0"
check "menu has the second entry" contains "$tmp/grub.cfg" "--id 'bbb.1'"
check "menu leaves the expired entry out" bash -c "! grep -q ccc '$tmp/grub.cfg'"
check "call logged with the list variable" contains "$tmp/logs/grub-mkconfig.log" \
  "-o $tmp/grub.cfg ORVANE_IMMUTABLE_STATUS_LIST_FILE=$tmp/pending.list"
env -u ORVANE_IMMUTABLE_STATUS_LIST_FILE "$here/grub-mkconfig" -o "$tmp/grub2.cfg" 2>/dev/null
check "call without the variable logged as unset" \
  test "$(tail -n1 "$tmp/logs/grub-mkconfig.log")" = "-o $tmp/grub2.cfg ORVANE_IMMUTABLE_STATUS_LIST_FILE"
echo "generator broken" >"$tmp/logs/grub-mkconfig.fail"
check "fail marker makes it exit 1" bash -c "! '$here/grub-mkconfig' -o '$tmp/grub3.cfg' 2>'$tmp/err3'"
check "fail marker text on stderr" contains "$tmp/err3" "generator broken"
rm "$tmp/logs/grub-mkconfig.fail"

# grub-reboot and systemctl: arguments logged, quoted so that blanks stay visible.
"$here/grub-reboot" "Orvane (x)"
"$here/systemctl" mask --runtime orvane-immutable-cleanup.timer
check "grub-reboot argument logged quoted" contains "$tmp/logs/grub-reboot.log" 'Orvane\ \(x\)'
check "systemctl arguments logged" contains "$tmp/logs/systemctl.log" "mask --runtime orvane-immutable-cleanup.timer"

# The update service's query program: arguments logged one a line, the answer file printed.
printf '[{"name":"hello"}]' >"$tmp/answer.json"
out=$(KARSTO_QUERY_LOG=$tmp/query.log KARSTO_QUERY_ANSWER=$tmp/answer.json "$here/karsto-upgrade-query" \
  --json --allow-downgrades --sourcelist "/tmp/a b.list")
check "query answers the answer file" test "$out" = '[{"name":"hello"}]'
check "query arguments logged" test "$(cat "$tmp/query.log")" = "$(printf -- '--json\n--allow-downgrades\n--sourcelist\n/tmp/a b.list\n.')"
out=$(KARSTO_QUERY_LOG=$tmp/query.log "$here/karsto-upgrade-query" --json)
check "query without an answer file answers []" test "$out" = "[]"
check "query exit status as asked" bash -c "! KARSTO_QUERY_LOG='$tmp/query.log' KARSTO_QUERY_EXIT=3 '$here/karsto-upgrade-query' --json 2>/dev/null"

# update-initramfs: the images of /boot below STANDIN_ROOT written or removed, the call logged.
mkdir -p "$tmp/root/boot"
for v in 6.1.0-a 6.10.0-b; do echo "kernel $v" >"$tmp/root/boot/vmlinuz-$v"; echo "old" >"$tmp/root/boot/initrd.img-$v"; done
STANDIN_ROOT=$tmp/root "$here/update-initramfs" -u 2>/dev/null
check "initramfs -u rebuilds the newest image" test "$(cat "$tmp/root/boot/initrd.img-6.10.0-b")" = "initrd 6.10.0-b from update-initramfs -u"
check "initramfs -u leaves the others" test "$(cat "$tmp/root/boot/initrd.img-6.1.0-a")" = old
STANDIN_ROOT=$tmp/root "$here/update-initramfs" -d -k 6.1.0-a
check "initramfs -d -k removes that image" test ! -e "$tmp/root/boot/initrd.img-6.1.0-a"
STANDIN_ROOT=$tmp/root "$here/update-initramfs" -c -k all 2>/dev/null
check "initramfs -c -k all writes every image" test "$(cat "$tmp/root/boot/initrd.img-6.1.0-a")" = "initrd 6.1.0-a from update-initramfs -c"
check "initramfs calls logged" test "$(cat "$tmp/logs/update-initramfs.log")" = $'-u\n-d -k 6.1.0-a\n-c -k all'
echo "no space" >"$tmp/logs/update-initramfs.fail"
check "initramfs fail marker makes it exit 1" bash -c "! STANDIN_ROOT='$tmp/root' '$here/update-initramfs' -u 2>/dev/null"
rm "$tmp/logs/update-initramfs.fail"

# The bus services on a private bus.
sock=$tmp/system_bus_socket
addr=unix:path=$sock
dbus-daemon --config-file="$here/system-bus.conf" --address="$addr" --nofork --nopidfile &
pids+=($!)
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
"$bus_standin" --address "$addr" --log "$tmp/bus.log" --ready-file "$tmp/ready" --hardware-id hw-123 &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/ready" ] && break; sleep 0.05; done
check "bus stand-in ready" test -e "$tmp/ready"

out=$(busctl --address="$addr" call org.freedesktop.login1 /org/freedesktop/login1 \
  org.freedesktop.login1.Manager Inhibit ssss shutdown vantrel "Deploy system" block)
check "Inhibit answers a descriptor" bash -c "[[ '$out' == 'h '* ]]"
check "Inhibit logged with its arguments" contains "$tmp/bus.log" \
  '{"service":"login1","method":"Inhibit","args":["shutdown","vantrel","Deploy system","block"],"id":1}'
# busctl has exited, so its descriptor is closed: the inhibitor is released.
for _ in $(seq 100); do grep -q released "$tmp/bus.log" && break; sleep 0.05; done
check "inhibitor release logged" contains "$tmp/bus.log" '{"service":"login1","event":"released","id":1}'

out=$(busctl --address="$addr" call com.orvane.sync.Helper /com/orvane/sync/Helper com.orvane.sync.Helper GetHardware)
check "GetHardware answers the ID" bash -c "[[ '$out' == '(sssssbxxss(ssssssssssss)) \"hw-123\" '* ]]"
check "GetHardware logged" contains "$tmp/bus.log" '{"service":"sync","method":"GetHardware","args":[]}'

out=$(busctl --address="$addr" call org.orvane.ypq.Karsto1.Routelle /org/orvane/ypq/Karsto1/Routelle \
  org.orvane.ypq.Karsto1.Routelle Query sss http://a/p.deb http://main http://mirror)
check "Query echoes the URI by default" test "$out" = 's "http://a/p.deb"'
check "Query logged" contains "$tmp/bus.log" '"args":["http://a/p.deb","http://main","http://mirror"]'

# A refusing login manager and a fixed mirror answer, once the first stand-in has gone.
kill "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
"$bus_standin" --address "$addr" --log "$tmp/bus2.log" --services login1,update --ready-file "$tmp/ready2" \
  --inhibit-error org.freedesktop.DBus.Error.AccessDenied --query-reply http://mirror/p.deb &
pids+=($!)
for _ in $(seq 100); do [ -e "$tmp/ready2" ] && break; sleep 0.05; done
check "refused Inhibit is an error" bash -c "! busctl --address='$addr' call org.freedesktop.login1 \
  /org/freedesktop/login1 org.freedesktop.login1.Manager Inhibit ssss shutdown t w block 2>'$tmp/err4'"
check "refused Inhibit answers the error" contains "$tmp/err4" "Access denied"
check "refused Inhibit logged" contains "$tmp/bus2.log" '"method":"Inhibit","args":["shutdown","t","w","block"]'
check "sync service left out" bash -c "! busctl --address='$addr' call com.orvane.sync.Helper \
  /com/orvane/sync/Helper com.orvane.sync.Helper GetHardware 2>/dev/null"
out=$(busctl --address="$addr" call org.orvane.ypq.Karsto1.Routelle /org/orvane/ypq/Karsto1/Routelle \
  org.orvane.ypq.Karsto1.Routelle Query sss http://a/p.deb http://main http://mirror)
check "Query answers the fixed reply" test "$out" = 's "http://mirror/p.deb"'

# The policy lets no one own other names.
check "foreign names refused" bash -c "! timeout 5 busctl --address='$addr' call org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus RequestName su org.example.Other 0 2>/dev/null"

if [ $fails -gt 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
