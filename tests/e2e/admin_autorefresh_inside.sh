#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the step of `vantrel admin deploy
# --auto-refresh` named in STEP, judged from exit status, output, log lines (-v on standard
# error), the status list, configurations, marks, flags and the PID file.
# The shared helpers (inside_lib.sh) stand in front of this text.

pidfile=/run/orvane-immutable-auto-refresh.pid
flag=/run/vantrel/refresh-flag

has_line() {  # has_line NAME FILE TEXT: TEXT is the message of some log line of FILE
  grep -qF -- "$3" "$2" || { fail "$1: no line \"$3\""; cat "$2"; }
}
no_line() {
  if grep -qF -- "$3" "$2"; then fail "$1: a line \"$3\""; fi
}
threshold() { printf '[global]\nopt-shared-across-deploys = true\nauto-refresh-size-threshold = %s\n' "$1" >/etc/vantrel/vantrel.conf; }
lower_layer() {
  local lower
  lower=$(sed -n 's/^lower=//p' "$data/$SANDBOX_BOOTED/config")
  echo "/persistent/overlay/data/layer-$lower"
}
# auto_refresh NAME [STDOUT]: one run with its log on /tmp/err; exit status 0, the standard
# output (nothing unless given), no PID file.
auto_refresh() {
  local rc=0
  vantrel -v admin deploy --auto-refresh >/tmp/out 2>/tmp/err || rc=$?
  same "$1: exit status" 0 "$rc"
  [ "$rc" = 0 ] || cat /tmp/err
  same "$1: stdout" "${2:-}" "$(cat /tmp/out)"
  if [ -e "$pidfile" ]; then fail "$1: PID file left"; fi
}

[ "$SANDBOX_BOOT" = 1 ] || STEP=$STEP-after-reboot
case $STEP in
  under)
    old_list=$(cat "$list")
    head -c 1048576 /dev/urandom >"$(lower_layer)/etc/e2e-big"
    touch "$data/$SANDBOX_BOOTED/pending_clean_flag"
    threshold 4
    auto_refresh "1 MiB written, threshold 4 MiB"
    has_line "pending mark" /tmp/err "Pending clean flag detected, cleaning old deployments..."
    has_line "collection" /tmp/err "Successfully GC deploy cascade"
    if [ -e "$data/$SANDBOX_BOOTED/pending_clean_flag" ]; then fail "pending-clean mark removed"; fi
    has_line "measured" /tmp/err "Lower modification layer: written=1.00 MiB, deleted=0 B, threshold=4 MiB"
    has_line "skipped" /tmp/err "Both written and deleted sizes are below threshold, skip refresh"
    no_line "no refresh" /tmp/err "Trigger refresh"
    same "status list unchanged" "$old_list" "$(cat "$list")"
    if [ -e "$flag" ]; then fail "no refresh flag"; fi
    # At the limit the refresh runs (1 MiB written, threshold 1 MiB); the measurement leaves
    # no mount point behind.
    threshold 1
    vantrel -v admin deploy --auto-refresh >/tmp/out 2>/tmp/err || true
    has_line "at the limit" /tmp/err "Trigger refresh: written=1.00 MiB, deleted=0 B, threshold=1 MiB"
    if [ -e "$pidfile" ]; then fail "at the limit: PID file left"; fi
    if ls -d "$data"/tmp-base-mnt-* >/dev/null 2>&1; then fail "a base mount point left"; fi
    ;;
  over)
    head -c 3145728 /dev/urandom >"$(lower_layer)/usr/e2e-big"
    threshold 2
    auto_refresh "3 MiB written, threshold 2 MiB" "Deploy successfully."
    has_line "triggered" /tmp/err "Trigger refresh: written=3.00 MiB, deleted=0 B, threshold=2 MiB"
    has_line "refreshed" /tmp/err "Refresh completed successfully"
    new=$(listed | head -n1)
    [ -n "$new" ] && [ "$new" != "$SANDBOX_BOOTED" ] || fail "a new deployment in front"
    same "it replaces the booted one" "replace=$SANDBOX_BOOTED" "$(grep '^replace=' "$data/$new/config")"
    [ -e "$flag" ] || fail "refresh flag written"
    [ -e "$data/$new/pending_clean_flag" ] || fail "pending-clean mark on the new deployment"
    # A second run in the same boot measures again and is stopped by the flag.
    auto_refresh "again in the same boot"
    has_line "flag" /tmp/err "already exists, skipping refresh"
    same "still one new deployment" "$new" "$(listed | head -n1)"
    echo "$new" >"$keep/new"
    echo "$SANDBOX_BOOTED" >"$keep/old"
    ;;
  over-after-reboot)
    same "booted the refreshed deployment" "$(cat "$keep/new")" "$SANDBOX_BOOTED"
    [ -e "/usr/e2e-big" ] || fail "the folded file shows in /usr"
    threshold 200
    auto_refresh "first run of the new boot"
    has_line "pending mark" /tmp/err "Pending clean flag detected, cleaning old deployments..."
    if [ -e "$data/$SANDBOX_BOOTED/pending_clean_flag" ]; then fail "pending-clean mark removed"; fi
    if [ -e "$data/$(cat "$keep/old")" ]; then fail "the replaced deployment collected"; fi
    has_line "skipped" /tmp/err "Both written and deleted sizes are below threshold, skip refresh"
    ;;
  single)
    old_list=$(cat "$list")
    old_upper=$(sed -n 's/^upper=//p' "$data/$SANDBOX_BOOTED/config")
    threshold 200
    auto_refresh "no lower layer"
    has_line "no measurement" /tmp/err "No lower modification layer, need to execute refresh"
    no_line "no measurement" /tmp/err "Lower modification layer:"
    same "no new deployment" "$old_list" "$(cat "$list")"
    same "the old upper is the new lower" "lower=$old_upper" "$(grep '^lower=' "$data/$SANDBOX_BOOTED/config")"
    [ -e "$flag" ] || fail "refresh flag written"
    ;;
  signal)
    RANDOM=$SEED
    # A control group of the test's own below a cgroup2 mount of the sandbox's namespace, so
    # that the restoration reaches no process of the host; removed on the way out.
    mount -t cgroup2 none /sys/fs/cgroup
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
    cg=/sys/fs/cgroup${own%/}/vt-e2e-autorefresh-$$-$(date +%s%N)
    mkdir "$cg"
    sleepers=()
    cleanup() {
      local p
      for p in "${sleepers[@]}"; do kill -9 "$p" 2>/dev/null || true; done
      # Whatever else entered the group is this test's own.
      echo 1 >"$cg/cgroup.kill" 2>/dev/null || xargs -r kill -9 <"$cg/cgroup.procs" 2>/dev/null || true
      wait 2>/dev/null || true
      for _ in $(seq 100); do rmdir "$cg" 2>/dev/null && break; sleep 0.1; done
      if [ -e "$cg" ]; then echo "FAIL control group $cg left"; exit 1; fi
    }
    trap cleanup EXIT
    # The process started in the background is the one that enters the group and runs the command.
    in_group() { exec sh -c 'echo 0 >"$1/cgroup.procs" && shift && exec "$@"' sh "$cg" "$@"; }
    # nice -n adds to the caller's value, and a suite may run at a lowered priority: the members'
    # values are made from 0, so that the raised one is raised and the outside one stays 9.
    renice -n 0 -p $$ >/dev/null
    in_group nice -n 7 sleep 1000 &
    lowered=$!
    in_group nice -n -2 sleep 1000 &
    raised=$!
    nice -n 9 sleep 1000 &
    outside=$!
    sleepers=("$lowered" "$raised" "$outside")
    for _ in $(seq 100); do
      [ "$(ps -o comm= -p "$lowered" -p "$raised" -p "$outside" | grep -c '^sleep$')" = 3 ] && break
      sleep 0.05
    done
    same "the members' and the outside process's values at the start" "7 -2 9" \
      "$(echo $(ps -o ni= -p "$lowered") $(ps -o ni= -p "$raised") $(ps -o ni= -p "$outside"))"

    head -c 3145728 /dev/urandom >"$(lower_layer)/usr/e2e-big"
    threshold 0
    # Round 1: the refresh at lowered priority, and a waiter once it has named itself. Later
    # rounds: a waiter at a random moment against runs the refresh flag stops early.
    for round in 1 2 3 4 5; do
      # The runner waits too: at a random moment the waiter may take the lock first.
      in_group nice -n 10 ionice -c 3 vantrel -v --wait admin deploy --auto-refresh >/tmp/out-$round 2>/tmp/err-$round &
      runner=$!
      if [ "$round" = 1 ]; then
        for _ in $(seq 6000); do [ -s "$pidfile" ] && break; sleep 0.01; done
        [ -s "$pidfile" ] || fail "round 1: PID file while the refresh runs"
        named=$(cat "$pidfile")
        # A refresh of this small installation can end before a waiter has even started: it
        # is held stopped, as soon as it names itself, until the waiter has sent its signal
        # (pending meanwhile).
        kill -STOP "$named"
        same "round 1: PID file names the refresh" "vantrel -v --wait admin deploy --auto-refresh " \
          "$(tr '\0' ' ' <"/proc/$named/cmdline" || true)"
        grep -qx "$named" "$cg/cgroup.procs" || fail "round 1: the named process is in the group"
        same "round 1: PID file mode" "644" "$(stat -c %a "$pidfile")"
        wrc=0
        vantrel -v --wait admin deploy --auto-refresh >/tmp/wout-$round 2>/tmp/werr-$round &
        waiter=$!
        for _ in $(seq 600); do
          grep -q "SIGUSR1 signal to process" /tmp/werr-$round && break
          kill -0 "$waiter" 2>/dev/null || break
          sleep 0.05
        done
        kill -CONT "$named"
        echo "round $round: waiter while the refresh is held"
        wait "$waiter" || wrc=$?
      else
        delay=$((RANDOM % 400))
        sleep "$(printf '0.%03d' "$delay")"
        echo "round $round: waiter after ${delay} ms"
        wrc=0
        vantrel -v --wait admin deploy --auto-refresh >/tmp/wout-$round 2>/tmp/werr-$round || wrc=$?
      fi
      rc=0
      wait "$runner" || rc=$?
      same "round $round: the refresh ends normally" 0 "$rc"
      same "round $round: the waiter ends normally" 0 "$wrc"
      [ "$rc" = 0 ] || cat /tmp/err-$round
      if [ -e "$pidfile" ]; then fail "round $round: PID file left"; fi
      if grep -q "Sent SIGUSR1 signal to process" /tmp/werr-$round; then
        has_line "round $round: signal taken" /tmp/err-$round "Received USR1 signal, restoring normal priority for current process and all children"
        has_line "round $round: restored" /tmp/err-$round "Successfully restored normal priority"
        echo "round $round: signalled"
      elif [ "$round" = 1 ]; then
        fail "round 1: the waiter signals the running refresh"
        cat /tmp/werr-$round
      fi
    done
    has_line "round 1: refreshed" /tmp/err-1 "Refresh completed successfully"
    same "a lowered member raised" "0" "$(ps -o ni= -p "$lowered" | tr -d ' ')"
    same "a raised member left" "-2" "$(ps -o ni= -p "$raised" | tr -d ' ')"
    same "a process outside the group left" "9" "$(ps -o ni= -p "$outside" | tr -d ' ')"
    new=$(listed | head -n1)
    [ "$new" != "$SANDBOX_BOOTED" ] || fail "the refresh deployed"
    ;;
  *)
    echo "unknown step $STEP" >&2
    exit 2
    ;;
esac
[ "$fails" -eq 0 ]
