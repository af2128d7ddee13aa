#!/bin/bash
# The sandbox itself: the installation it builds and boots in its variants, reboots, the exit
# status of its phases, the bus, and that it leaves the host as it found it.
#   sandbox_test.sh GROUP   with GROUP one of layout-1, layout-2, layout-3, phases, reboot, bus,
#                           signal, pid; CTest runs the groups in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: sandbox_test.sh GROUP}

before=$(host_state)
inside=$source_dir/tests/e2e/inside_layout.sh

# A table of variants: options, then the expectations the inside check gets.
variants=(
  "--deployments 1|EXPECT_DEPLOYMENTS=1 EXPECT_ENTRY=0 EXPECT_LOWER=default EXPECT_OPT_SHARED=1 EXPECT_READ_ONLY=0 EXPECT_EXTRA_BACKUP_DIR=1"
  "--deployments 3 --lower layer --boot 2|EXPECT_DEPLOYMENTS=3 EXPECT_ENTRY=2 EXPECT_LOWER=layer EXPECT_OPT_SHARED=1 EXPECT_READ_ONLY=0 EXPECT_EXTRA_BACKUP_DIR=1"
  "--deployments 2 --lower none --no-opt-shared --read-only --no-extra-backup-dir|EXPECT_DEPLOYMENTS=2 EXPECT_ENTRY=0 EXPECT_LOWER=none EXPECT_OPT_SHARED=0 EXPECT_READ_ONLY=1 EXPECT_EXTRA_BACKUP_DIR=0"
)
group_layout() {
  local v=${variants[$1]}
  local opts=${v%%|*}
  local envs=() e
  for e in ${v#*|}; do envs+=(--env "$e"); done
  # shellcheck disable=SC2086
  check "layout with $opts" run_sandbox $opts "${envs[@]}" --script "$inside"
}

group_phases() {
  # Phases: the first failing one ends the sandbox with its status.
  status=0
  run_sandbox --run 'exit 3' --run 'echo never' >"$e2e_tmp/out" 2>&1 || status=$?
  check "failing phase's status is the sandbox's" test "$status" -eq 3
  check "no phase after a failure" bash -c "! grep -q never '$e2e_tmp/out'"
  status=0
  run_sandbox -- sh -c 'exit 5' || status=$?
  check "command's status is the sandbox's" test "$status" -eq 5
  status=0
  run_sandbox --deployments 0 2>/dev/null || status=$?
  check "bad option refused" test "$status" -eq 2
}

group_reboot() {
  # A second boot: fresh /run and /tmp, persistent trees kept, entry taken from the list as it is
  # then; a rollback boot shows in the command line.
  check "reboot into the second entry" run_sandbox --deployments 2 \
    --run 'touch /run/gone /tmp/gone /var/tmp/kept /persistent/kept; echo "$SANDBOX_BOOTED" >/var/tmp/first' \
    --reboot=1 \
    --run 'set -e; test "$SANDBOX_BOOT" = 2; test ! -e /run/gone; test ! -e /tmp/gone; test -e /var/tmp/kept
           test -e /persistent/kept; test -e /run/ostree-booted
           test "$SANDBOX_BOOTED" = "$(sed -n 2p /persistent/ostree/data/status.list)"
           test "$SANDBOX_BOOTED" != "$(cat /var/tmp/first)"
           grep -q "BOOT_IMAGE=/boot/immutable/$SANDBOX_BOOTED/" /proc/cmdline
           findmnt -n -o OPTIONS --mountpoint /usr | grep -q "/root/persistent/ostree/data/$SANDBOX_BOOTED/checkout/usr"'
  check "reboot follows a rewritten status list" run_sandbox --deployments 2 \
    --run 'set -e; f=/persistent/ostree/data/status.list; { sed -n 2p $f; sed -n 1p $f; } >$f.new; mv $f.new $f' \
    --reboot \
    --run 'set -e; test "$SANDBOX_BOOTED" = "$(head -n1 /persistent/ostree/data/status.list)"
           cmp /run/orvane-immutable-booted-status.list /persistent/ostree/data/status.list'
  check "writable-layer marker" run_sandbox --writable-marker --run 'test "$(cat /run/tarnwick/booted)" = overlay'
}

group_bus() {
  # The private system bus with the stand-in services, only on request.
  if [ -x "$build_dir/tests/standins/bus_standin" ]; then
    check "bus with stand-in services" run_sandbox --bus --bus-arg --hardware-id --bus-arg hw-e2e --run 'set -e
      test -S /var/run/dbus/system_bus_socket
      busctl call com.orvane.sync.Helper /com/orvane/sync/Helper com.orvane.sync.Helper GetHardware | grep -q "\"hw-e2e\""
      busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager Inhibit ssss shutdown vantrel "Deploy system" block >/dev/null
      grep -qF "\"args\":[\"shutdown\",\"vantrel\",\"Deploy system\",\"block\"]" /var/log/standins/bus.log'
  else
    echo "skip bus checks: bus_standin is not built"
  fi
  check "no bus unless asked for" run_sandbox --run 'test ! -e /run/dbus/system_bus_socket'
}

group_signal() {
  # A signal ends everything inside and removes the sandbox.
  # A sleep no other test runs, to find it among the host's processes.
  nap="sleep 299.$$"
  bash "$sandbox" --bin-dir "$build_dir" --run "exec $nap" &
  pid=$!
  for _ in $(seq 300); do
    pgrep -fx "$nap" >/dev/null && break
    sleep 0.1
  done
  sleeper=$(pgrep -fx "$nap" | head -n1 || true)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  check "signalled sandbox exits 143" test "$status" -eq 143
  check "signalled sandbox leaves no process" bash -c "[ -n '$sleeper' ] && ! kill -0 '$sleeper' 2>/dev/null"
}

group_pid() {
  # The installer and the boots live in a PID namespace of their own: of the sandbox's
  # processes only the one that starts it shares the host's, so no number a test signals, a
  # process group included, reaches a host process.
  local nap="sleep 298.$$" pid sleeper host_ns p
  bash "$sandbox" --bin-dir "$build_dir" --run "exec $nap" &
  pid=$!
  for _ in $(seq 600); do
    pgrep -fx "$nap" >/dev/null && break
    sleep 0.1
  done
  sleeper=$(pgrep -fx "$nap" | head -n1 || true)
  host_ns=$(readlink /proc/self/ns/pid)
  # Every process below the sandbox script, with its PID namespace and its name.
  local -a below=("$pid") in_host=()
  local i=0
  while [ "$i" -lt "${#below[@]}" ]; do
    for p in $(ps -o pid= --ppid "${below[$i]}"); do below+=("$p"); done
    i=$((i + 1))
  done
  for p in "${below[@]:1}"; do
    [ "$(readlink "/proc/$p/ns/pid" 2>/dev/null)" != "$host_ns" ] || in_host+=("$(ps -o comm= -p "$p")")
  done
  check "the sandbox runs processes" test "${#below[@]}" -gt 3
  check "only its starter shares the host's PID namespace (found: ${in_host[*]})" test "${in_host[*]}" = unshare
  check "a phase is two namespaces down" test "$(awk '$1 == "NSpid:" { print NF - 1 }' "/proc/$sleeper/status")" = 3
  kill -TERM "$pid"
  wait "$pid" || true

  # A phase that signals a host process's number and group reaches nothing of the host.
  setsid sleep 297.$$ &
  local host=$!
  local rc=0
  run_sandbox --run "kill -TERM $host 2>/dev/null; kill -TERM -- -$host 2>/dev/null; ! kill -0 $host 2>/dev/null" || rc=$?
  check "a phase finds no host process by its number" test "$rc" -eq 0
  check "a host process survives a phase that signals it" kill -0 "$host"
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}

case $group in
  layout-1) group_layout 0 ;;
  layout-2) group_layout 1 ;;
  layout-3) group_layout 2 ;;
  phases) group_phases ;;
  reboot) group_reboot ;;
  bus) group_bus ;;
  signal) group_signal ;;
  pid) group_pid ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp" | grep -v '^out$')"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
