#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script), once per boot: one crash iteration of the
# changing command of the row ROW. It checks that the boot shows the files the booted deployment
# had, prepares the row, starts the command and kills its whole process group with SIGKILL at a
# point drawn from the seed (a delay, the N-th start of an outside program before or after it
# runs, or the N-th progress line), checks what the kill left, runs the next changing command
# (`vantrel admin deploy`) and checks the installation it leaves: status list and menu agree,
# every listed and the expired deployment is complete, every named layer exists, the
# repositories pass `ostree fsck` and hold nothing unreachable, and nothing stale is left.
#   ROW   one of the rows of row_command below
#   SEED  the base seed; iteration I (counted across boots) uses SEED+I, printed with its kill point
#   ITERATIONS  the boots that kill; a boot after them only checks the files it shows
#   POWER=1     a power cut at the kill (sandbox.sh --disk): the next boot starts from what had
#               reached the disk and goes on with the iteration
#   KILL_POINT  replays one kill point: "time:MS", "exec:N:before", "exec:N:after", "progress:N"
#   CALIB       "MS EXECS LINES": what a complete run of the row took (milliseconds, outside
#               program starts, progress lines), for the kill points before this sandbox's own
#               first complete run; each complete run prints its own as "calibration: ..."
# Keeps its state under /persistent/e2e/crash; exits non-zero at the first broken invariant.
set -euo pipefail
# CRASH_TRACE=1: every step with its time into /persistent/e2e/crash-trace (for finding slow checks).
if [ -n "${CRASH_TRACE:-}" ]; then
  mkdir -p /persistent/e2e
  exec 19>>/persistent/e2e/crash-trace
  BASH_XTRACEFD=19
  PS4='+ ${EPOCHREALTIME} '
  set -x
fi
data=/persistent/ostree/data
list=$data/status.list
ovl=/persistent/overlay/data
datarepo=/persistent/ostree/repo
sysrepo=/sysroot/ostree/repo
bootrepo=/boot/immutable/repo
state=/persistent/e2e/crash
ctl=/run/crash
mkdir -p "$state/views" "$ctl/real"
row=${ROW:?ROW names the command row}
base_seed=${SEED:-1}
iteration=$(cat "$state/iteration" 2>/dev/null || echo 0)
echo $((iteration + 1)) >"$state/iteration"
seed=$((base_seed + iteration))
booted=$SANDBOX_BOOTED
power=${POWER:-0}

fails=0
fail() {
  echo "FAIL crash $row seed $seed: $*"
  fails=$((fails + 1))
}
# The readers below use no outside program: the checks run many of them, and a program start
# inside the sandbox is slow.
listed() {  # listed [FILE]: the deployments a status list names, in order
  local l
  while IFS= read -r l || [ -n "$l" ]; do
    l=${l//[[:space:]]/}
    [ -z "$l" ] || [[ $l == *:* ]] || echo "$l"
  done <"${1:-$list}"
}
expired() {
  local l
  while IFS= read -r l || [ -n "$l" ]; do
    l=${l//[[:space:]]/}
    [[ $l != expired:* ]] || echo "${l#expired:}"
  done <"${1:-$list}"
}
# The checks call these many times: the forms ending in "v" set REPLY, without a subshell.
cfgv() {  # cfgv ID KEY: the last value of KEY in the deployment's configuration
  local l
  REPLY=""
  [ -f "$data/$1/config" ] || return 0
  while IFS= read -r l || [ -n "$l" ]; do
    l=${l%$'\r'}
    if [[ $l =~ ^$2[[:space:]]*=[[:space:]]*(.*)$ ]]; then REPLY=${BASH_REMATCH[1]}; fi
  done <"$data/$1/config"
}
cfg_get() { cfgv "$@"; echo "$REPLY"; }
sysv() {  # sysv ID: the system deployment of a data deployment
  local l=""
  read -r l <"$data/$1/checkout/usr/share/vantrel/state/ostree-parent" || true
  REPLY=${l//[[:space:]]/}
}
sys_of() { sysv "$1"; echo "$REPLY"; }

# The snapshot list, read directly: "SERIAL ID INCREMENTAL" of every entry, the oldest first.
snapdir=/persistent/ostree/snapshot
snapconf=$snapdir/setting.conf
snap_entries() {
  [ -f "$snapconf" ] || return 0
  local text m id body serial inc re='"([0-9a-f]{16})"[[:space:]]*:[[:space:]]*\{([^}]*)\}'
  text=$(<"$snapconf")
  while [[ $text =~ $re ]]; do
    m=${BASH_REMATCH[0]} id=${BASH_REMATCH[1]} body=${BASH_REMATCH[2]}
    text=${text#*"$m"}
    serial=0 inc=false
    [[ ! $body =~ \"serial\"[[:space:]]*:[[:space:]]*([0-9]+) ]] || serial=${BASH_REMATCH[1]}
    [[ ! $body =~ \"isIncremental\"[[:space:]]*:[[:space:]]*true ]] || inc=true
    echo "$serial $id $inc"
  done | sort -n
}
snap_ids() { snap_entries | cut -d' ' -f2; }

# What the overlays show below the directories that the iterations change (/opt is left out:
# with shared /opt every deployment shows the same, changing one).
view() {
  local d
  for d in /etc/sandbox /etc/e2e /usr/share/sandbox /usr/local/e2e; do
    [ -e "$d" ] || { echo "$d absent"; continue; }
    find "$d" -printf '%p %y %m\n' | sort
    find "$d" -type f -print0 | sort -z | xargs -0r md5sum
  done
}
# Files added, changed and deleted, different in every iteration.
change_files() {
  mkdir -p /etc/e2e /usr/local/e2e /opt/e2e
  echo "iteration $iteration" >/etc/e2e/iteration
  echo "iteration $iteration" >/usr/share/sandbox/upper.txt
  rm -f /usr/local/e2e/file-* /usr/share/sandbox/system.txt
  echo "file $iteration" >"/usr/local/e2e/file-$iteration"
  echo "opt $iteration" >/opt/e2e/iteration
}

# --- the outside programs, each behind a wrapper that can kill the command ----------------------
# The wrapper counts the starts of outside programs while $ctl/armed exists ("N WHEN", N 0 for
# counting only) and kills its own process group, the command's, at start N before or after it
# runs.
install_wrappers() {
  cat >"$ctl/wrap" <<'EOF'
#!/bin/bash
c=/run/crash
real=$c/real/${0##*/}
[ -e $c/armed ] || exec "$real" "$@"
exec 9>>$c/count.lock
flock 9
n=$(( $(cat $c/count 2>/dev/null || echo 0) + 1 ))
echo "$n" >$c/count
echo "$n ${0##*/} $*" >>$c/execs
flock -u 9
exec 9>&-
read -r target when <$c/armed || true
# The harness stops the command and every process below it (apt starts dpkg in a process group
# of its own), then cuts the power or kills them: the wrapper only asks and waits.
fire() { : >$c/fire; sleep 1000; }
if [ "$n" = "$target" ] && [ "$when" = before ]; then fire; fi
"$real" "$@"
rc=$?
if [ "$n" = "$target" ] && [ "$when" = after ]; then fire; fi
exit $rc
EOF
  chmod 0755 "$ctl/wrap"
  local p
  for p in /usr/bin/ostree /usr/sbin/grub-mkconfig /usr/sbin/grub-reboot /usr/bin/systemctl /usr/bin/rsync; do
    [ -x "$p" ] || continue
    cp "$p" "$ctl/real/${p##*/}"
    mount --bind "$ctl/wrap" "$p"
  done
}

# --- the rows: one changing command each ----------------------------------------------------------
# row_setup prepares the boot for the command; row_command sets cmd; progress rows write progress
# lines on descriptor 3. A row whose boots start another entry than the default says so in
# crash_test.sh (rollback: the second). Another changing command is one more row in each.
progress_row=0 snapshot_row=0
pkg_row=0
case $row in
  deploy|backup|backup-stale|refresh|full-merge) progress_row=1 ;;
  snapshot-create|snapshot-rollback|snapshot-rollback-others) progress_row=1 snapshot_row=1 ;;
  snapshot-import) progress_row=1 snapshot_row=1 ;;
  snapshot-delete) snapshot_row=1 ;;
  exec) ;;
  undeploy|rollback|promote|finalize|concurrency|auto-refresh) ;;
  upgrade|upgrade-download) progress_row=1 pkg_row=1 ;;
  remotes|clean) pkg_row=1 ;;
  *) echo "unknown row $row" >&2; exit 2 ;;
esac
deploy_fully() {
  vantrel admin deploy "$@" 3>/dev/null >/tmp/setup.out 2>&1 || { fail "setup: vantrel admin deploy $*"; cat /tmp/setup.out; exit 1; }
}
# snapshot_now NAME: a snapshot made for the row's set-up.
snapshot_now() {
  vantrel snapshot create "$1" "" 3>/dev/null >/tmp/setup.out 2>&1 || { fail "setup: vantrel snapshot create $1"; cat /tmp/setup.out; exit 1; }
}
# trim_snapshots MAX: deletes the oldest snapshots until at most MAX are left.
trim_snapshots() {
  local ids
  mapfile -t ids < <(snap_ids)
  while [ "${#ids[@]}" -gt "$1" ]; do
    vantrel snapshot delete "${ids[0]}" >/tmp/setup.out 2>&1 || { fail "setup: vantrel snapshot delete ${ids[0]}"; cat /tmp/setup.out; exit 1; }
    ids=("${ids[@]:1}")
  done
}
# extra_var_files: extra /var files that travel with the snapshots and exports.
extra_var_files() {
  mkdir -p /etc/vantrel/extra-backup.conf.d /var/lib/e2e-extra
  echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
  echo "iteration $iteration" >/var/lib/e2e-extra/state
}
# What a snapshot holds: the commits of its refs and the files of its data directory.
# snap_record ID records it once, in $state/snapdata/ID.
snap_holds_now() {
  echo "sys $(ref_of $sysrepo "snapshot/$1")"
  echo "data $(ref_of $datarepo "snapshot/$1")"
  echo "increment $(ref_of $datarepo "snapshot/$1-increment")"
  (cd "$snapdir/$1" 2>/dev/null && find . -printf '%P %y %m %s\n' | sort && find . -type f -print0 | sort -z | xargs -0r md5sum) || echo "no data directory"
}
snap_record() {
  mkdir -p "$state/snapdata"
  [ -s "$state/snapdata/$1" ] || snap_holds_now "$1" >"$state/snapdata/$1"
}
# make_crash_deb VERSION: the package of the exec row, some files below /usr/share/e2e-crash.
make_crash_deb() {
  local d=/tmp/e2e-crash-deb version=$1 i
  rm -rf "$d"
  mkdir -p "$d/DEBIAN" "$d/usr/share/e2e-crash"
  printf 'Package: e2e-crash\nVersion: %s\nArchitecture: all\nMaintainer: Test <root@localhost>\nDescription: the package of the crash test\n' \
    "$version" >"$d/DEBIAN/control"
  printf '#!/bin/sh\necho "postinst $*" >>/var/log/e2e-crash-postinst.log\n' >"$d/DEBIAN/postinst"
  chmod 0755 "$d/DEBIAN/postinst"
  echo "e2e-crash $version" >"$d/usr/share/e2e-crash/file"
  for i in 1 2 3 4 5 6 7 8; do head -c 65536 /dev/urandom >"$d/usr/share/e2e-crash/data-$i"; done
  dpkg-deb --root-owner-group --build "$d" "$state/e2e-crash.deb" >/dev/null || { fail "setup: dpkg-deb --build"; exit 1; }
  rm -rf "$d"
}
# The mount table as the exec row compares it: every mount with its own options (read-only or
# writable), and the file system's options but for their read-only flag: a remount of a file
# system mounted read-only, made in the command's own namespace, leaves the file system writable
# below every mount of it, while each mount keeps its own read-only flag.
mount_table() {
  local l before after
  while IFS= read -r l; do
    before=${l%% - *} after=${l#* - }
    read -r -a f <<<"$after"
    local opts=${f[2]:-}
    opts=${opts#ro,} opts=${opts#rw,}
    [ "$opts" != ro ] && [ "$opts" != rw ] || opts=""
    echo "$before - ${f[0]} ${f[1]} $opts"
  done </proc/self/mountinfo
}
# The outside programs of the exec row, behind the same wrapper as the others.
install_exec_wrappers() {
  local p
  for p in /usr/bin/findmnt /usr/bin/dpkg /usr/bin/dpkg-deb; do
    [ -x "$p" ] || continue
    cp "$p" "$ctl/real/${p##*/}"
    mount --bind "$ctl/wrap" "$p"
  done
}
row_setup() {
  case $row in
    deploy|backup|backup-stale|refresh) change_files ;;
    full-merge)
      grep -q '^refresh-full-merge-enabled = true' /etc/vantrel/vantrel.conf ||
        printf 'refresh-full-merge-enabled = true\n' >>/etc/vantrel/vantrel.conf
      change_files ;;
    snapshot-create|snapshot-rollback|snapshot-rollback-others)
      change_files
      # Extra /var files travel with the snapshots.
      mkdir -p /etc/vantrel/extra-backup.conf.d /var/lib/e2e-extra
      echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
      echo "iteration $iteration" >/var/lib/e2e-extra/state
      # A snapshot to roll back to (and one beside it to delete with --delete-others), never
      # more than three.
      local ids
      mapfile -t ids < <(snap_ids)
      while [ "${#ids[@]}" -gt 2 ]; do
        vantrel snapshot delete "${ids[0]}" >/tmp/setup.out 2>&1 || { fail "setup: vantrel snapshot delete ${ids[0]}"; cat /tmp/setup.out; exit 1; }
        ids=("${ids[@]:1}")
      done
      local want=2
      [ "$row" = snapshot-rollback-others ] || want=1
      [ "$row" = snapshot-create ] || while [ "$(snap_ids | wc -l)" -lt "$want" ]; do snapshot_now "setup-$seed"; done ;;
    snapshot-import)
      change_files
      extra_var_files
      trim_snapshots 2
      # The export to import: written once, by the first boot, with the machine's hardware ID.
      if [ ! -s "$state/export.zst" ]; then
        view >"$state/export-view"
        vantrel snapshot create --file "$state/export.zst" 3>/dev/null >/tmp/setup.out 2>&1 || { fail "setup: vantrel snapshot create --file"; cat /tmp/setup.out; exit 1; }
      fi
      [ "$(snap_ids | wc -l)" -ge 1 ] || snapshot_now "setup-$seed"
      listed >"$state/list-before" ;;
    snapshot-delete)
      change_files
      extra_var_files
      # Three snapshots: the two oldest go, the third stays.
      while [ "$(snap_ids | wc -l)" -lt 3 ]; do snapshot_now "setup-$seed"; done
      local id
      for id in $(snap_ids); do snap_record "$id"; done
      snap_ids | head -n 2 >"$state/delete-ids" ;;
    exec)
      # /usr is read-only here (crash_test.sh): /etc and /opt take the iteration's changes.
      mkdir -p /etc/e2e /opt/e2e
      echo "iteration $iteration" >/etc/e2e/iteration
      echo "opt $iteration" >/opt/e2e/iteration
      install_exec_wrappers
      make_crash_deb "1.$iteration"
      echo "1.$iteration" >"$state/deb-version"
      dpkg-query -W -f '${Status} ${Version}' e2e-crash >"$state/deb-before" 2>/dev/null || echo absent >"$state/deb-before"
      mount_table >"$state/mounts-before" ;;
    undeploy) while [ "$(listed | wc -l)" -lt 3 ]; do deploy_fully; done ;;
    promote) while [ "$(listed | wc -l)" -lt 2 ]; do deploy_fully; done ;;
    rollback) [ "$(listed | head -n1)" != "$booted" ] || { fail "setup: not a rollback boot"; exit 1; } ;;
    upgrade|upgrade-download|remotes|clean) pkg_setup ;;
  esac
}
row_command() {
  case $row in
    deploy|backup-stale) cmd=(vantrel admin deploy) ;;
    backup) cmd=(vantrel admin deploy --backup) ;;
    finalize) cmd=(vantrel admin deploy --finalize) ;;
    snapshot-import) cmd=(vantrel snapshot rollback --file "$state/export.zst") ;;
    # The two oldest snapshots, one command each.
    snapshot-delete)
      local del
      mapfile -t del <"$state/delete-ids"
      cmd=(sh -c 'vantrel snapshot delete "$1" && vantrel snapshot delete "$2"' sh "${del[0]}" "${del[1]}") ;;
    # A package into the read-only /usr, then an attribute on its file.
    exec) cmd=(sh -c 'vantrel admin exec -- dpkg -i "$1" && vantrel admin file-op setxattr "$2" "user.e2e-crash=$3"'
      sh "$state/e2e-crash.deb" /usr/share/e2e-crash/file "$(cat "$state/deb-version")") ;;
    undeploy)
      # The last entry that is not the booted deployment (that one is refused).
      local i=0 last=-1 id
      for id in $(listed); do [ "$id" = "$booted" ] || last=$i; i=$((i + 1)); done
      cmd=(vantrel admin undeploy "$last") ;;
    promote) cmd=(vantrel admin rollback 1) ;;
    rollback) cmd=(vantrel admin rollback) ;;
    refresh) cmd=(vantrel admin deploy --refresh) ;;
    full-merge) cmd=(vantrel admin deploy --refresh --full-merge) ;;
    snapshot-create) cmd=(vantrel snapshot create "crash-$seed" "") ;;
    # The oldest snapshot (the lowest serial).
    snapshot-rollback*)
      local ids
      ids=$(snap_ids)
      cmd=(vantrel snapshot rollback)
      [ "$row" = snapshot-rollback ] || cmd+=(--delete-others)
      cmd+=("${ids%%$'\n'*}") ;;
    upgrade|upgrade-download|remotes|clean) pkg_command ;;
  esac
}

# --- the kill point -------------------------------------------------------------------------------
# Drawn from the seed, scaled by what the last complete run of the row took (its time in
# milliseconds, its count of outside program starts and of progress lines): a program start or a
# progress line of that run, or a delay of up to 1.1 times its time, so that most points fall
# inside a run and a few after its end.
calib_ms=6000 calib_execs=40 calib_lines=14
# Rows far from that default start from a complete run of their own (sanitizer build).
case $row in
  snapshot-import) row_calib="20000 18 10" ;;
  snapshot-delete) row_calib="15000 0 0" ;;
  exec) row_calib="9000 8 0" ;;
esac
read -r calib_ms calib_execs calib_lines < <(cat "$state/calib-$row" 2>/dev/null || echo "${CALIB:-${row_calib:-6000 40 14}}")
[[ "$calib_ms $calib_execs ${calib_lines:=14}" =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] || { calib_ms=6000 calib_execs=40 calib_lines=14; }
RANDOM=$seed
# Sets point; no subshell, which would seed the generator anew.
pick_point() {
  if [ -n "${KILL_POINT:-}" ]; then point=$KILL_POINT; return; fi
  if [ "$row" = backup-stale ]; then
    # During the backup: after the line of stage 0 to 5 (of the first merge) arrived.
    point="progress:$((1 + RANDOM % 6))"; return
  fi
  local mode=$((RANDOM % 3)) when=after
  # A row whose complete run writes no progress line is killed at a program start instead.
  [ "$progress_row" = 1 ] && [ "$calib_lines" -gt 0 ] || [ "$mode" != 2 ] || mode=1
  # And one that starts no outside program, at a delay.
  [ "$calib_execs" -gt 0 ] || [ "$mode" != 1 ] || mode=0
  case $mode in
    0) point="time:$(( (RANDOM * 32768 + RANDOM) % (calib_ms * 11 / 10 + 1) ))" ;;
    1) point="exec:$((1 + RANDOM % calib_execs))"
       [ $((RANDOM % 2)) = 0 ] || when=before
       point+=":$when" ;;
    2) point="progress:$((1 + RANDOM % calib_lines))" ;;
  esac
}

# power_cut: what has reached the disk now is what the next boot finds (sandbox.sh --disk).
power_cut() {
  : >/run/sandbox-power/cut
  until [ -e /run/sandbox-power/done ]; do sleep 0.01; done
  : >"$ctl/cut"
}
# below PID: the processes below PID, in whatever process group or session they are.
below() {
  local f st ppid p c
  local -A kids=()
  for f in /proc/[0-9]*/stat; do
    { read -r st <"$f"; } 2>/dev/null || continue
    st=${st##*) }
    read -r _ ppid _ <<<"$st"
    p=${f#/proc/}
    kids[$ppid]+=" ${p%/stat}"
  done
  local todo=("$1")
  while [ "${#todo[@]}" -gt 0 ]; do
    p=${todo[0]} todo=("${todo[@]:1}")
    for c in ${kids[$p]:-}; do echo "$c"; todo+=("$c"); done
  done
}
# crash_group PGID: the crash of the command's process group and everything below it: stopped
# (until no new process appears), then a power cut with POWER=1 (so that nothing of it reaches
# the disk after the cut), then SIGKILL.
crash_group() {
  : >"$ctl/fired"
  local all="" now
  kill -STOP -- "-$1" 2>/dev/null || true
  while now=$(below "$1" | sort -n | xargs); [ "$now" != "$all" ]; do
    all=$now
    # shellcheck disable=SC2086
    [ -z "$all" ] || kill -STOP $all 2>/dev/null || true
  done
  [ "$power" = 0 ] || power_cut
  # The command's own process last: the harness goes on once it is gone.
  # shellcheck disable=SC2086
  [ -z "$all" ] || kill -KILL $all 2>/dev/null || true
  kill -KILL -- "-$1" 2>/dev/null || true
}

# run_killed POINT: runs cmd in a session of its own, kills its process group at POINT; sets
# outcome ("killed" or "completed RC").
run_killed() {
  local point=$1 target=0 when=none
  rm -f "$ctl/count" "$ctl/execs" "$ctl/fired" "$ctl/fire" "$ctl/cut" "$ctl/pid" "$ctl/progress" "$ctl/fifo"
  [ "$power" = 0 ] || : >"$ctl/power"
  case $point in exec:*) target=${point#exec:}; when=${target#*:}; target=${target%%:*} ;; esac
  echo "$target $when" >"$ctl/armed"
  mkfifo "$ctl/fifo"
  local want_line=0
  case $point in progress:*) want_line=${point#progress:} ;; esac
  (
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      echo "$line" >>"$ctl/progress"
      if [ "$n" = "$want_line" ]; then
        until [ -s "$ctl/pid" ]; do sleep 0.01; done
        crash_group "$(cat "$ctl/pid")"
      fi
    done <"$ctl/fifo"
  ) &
  local reader=$! start end
  start=$(date +%s%3N)
  setsid "${cmd[@]}" 3>"$ctl/fifo" >"$ctl/out" 2>"$ctl/err" </dev/null &
  local pid=$!
  echo "$pid" >"$ctl/pid"
  local sleeper=""
  case $point in
    time:*)
      local ms=${point#time:}
      (sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"; crash_group "$pid") &
      sleeper=$! ;;
    exec:*)
      # The wrapper asks; the command is stopped and killed from outside it.
      (until [ -e "$ctl/fire" ]; do sleep 0.005; done; crash_group "$pid") &
      sleeper=$! ;;
  esac
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  end=$(date +%s%3N)
  [ -z "$sleeper" ] || { kill "$sleeper" 2>/dev/null || true; wait "$sleeper" 2>/dev/null || true; }
  rm -f "$ctl/armed" "$ctl/power"
  # Nothing of the command survives it, as after a crash.
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$reader" 2>/dev/null || true
  local execs
  execs=$(cat "$ctl/count" 2>/dev/null || echo 0)
  if [ "$rc" = 137 ]; then
    outcome=killed
  else
    outcome="completed $rc"
    # A complete run calibrates the next kill points (not before a power cut: the write would
    # flush the command's own).
    local lines=0
    [ ! -f "$ctl/progress" ] || lines=$(wc -l <"$ctl/progress")
    [ "$power" = 1 ] || echo "$((end - start)) $execs $lines" >"$state/calib-$row"
    echo "  calibration: $((end - start)) $execs $lines"
  fi
  # A run that started no program has no list of them.
  last_exec=$( [ "$target" = 0 ] || [ ! -f "$ctl/execs" ] || sed -n "${target}p" "$ctl/execs" | cut -c1-120)
}

# --- the checks -----------------------------------------------------------------------------------
# A deployment made later may have the ID of one collected before: a mark or a recorded view
# holds for the deployment directory whose inode it names.
ino_of() { stat -c %i "$data/$1" 2>/dev/null || echo none; }
mark_booted() { mkdir -p "$state/booted"; ino_of "$1" >"$state/booted/$1"; }
was_booted() { [ -e "$state/booted/$1" ] && [ "$(<"$state/booted/$1")" = "$(ino_of "$1")" ]; }
# save_view ID [FROM]: the files ID shows (those of the deployment FROM, else the running system).
save_view() {
  if [ -n "${2:-}" ]; then cp "$state/views/$2" "$state/views/$1"; else view >"$state/views/$1"; fi
  ino_of "$1" >"$state/views/$1.ino"
}
# has_view ID: a view recorded for this deployment.
has_view() { [ -s "$state/views/$1" ] && [ -e "$state/views/$1.ino" ] && [ "$(<"$state/views/$1.ino")" = "$(ino_of "$1")" ]; }
menu_ids() {
  local l re="^menuentry 'Orvane \((.*)\)'"
  while IFS= read -r l; do [[ ! $l =~ $re ]] || echo "${BASH_REMATCH[1]}"; done </boot/grub/grub.cfg
}
layer_path() {  # layer_path REF OWNER PART: the directory a layer reference names, empty for none
  case $1 in
    none|"") ;;
    default) echo "$ovl/$2/$3-upper" ;;
    default:*) echo "$ovl/${1#default:}/$3-upper" ;;
    *) [[ $1 =~ ^[0-9a-fA-F]+$ ]] && echo "$ovl/layer-$1/$3" ;;
  esac
}
# The refs of one generation M name the listed, the expired and the unlisted booted deployment
# in both repositories; prints the generations that do.
refv() {  # refv REPO NAME: its commit, read directly
  REPLY=""
  [ ! -f "$1/refs/heads/$2" ] || read -r REPLY <"$1/refs/heads/$2" || true
}
ref_of() { refv "$@"; echo "$REPLY"; }
# majors_of REPO: the generations of deployment refs in REPO (a deleted ref leaves its directory).
majors_of() {
  local d f
  for d in "$1"/refs/heads/deployment/[0-9]*; do
    for f in "$d"/*; do [ ! -f "$f" ] || { echo "${d##*/}"; break; }; done
  done
}
ref_generations() {
  local m ok id i exp ids
  exp=$(expired) ids=$(listed)
  for m in $(majors_of $datarepo); do
    ok=1 i=0
    for id in $ids; do
      refv $datarepo "deployment/$m/$i"
      [ "$REPLY" = "${id%.*}" ] || ok=0
      local sys
      sysv "$id"; sys=$REPLY
      refv $sysrepo "deployment/$m/$i"
      [ "$REPLY" = "${sys%.*}" ] || ok=0
      i=$((i + 1))
    done
    if [ -n "$exp" ]; then
      refv $datarepo "deployment/$m/expired"
      [ "$REPLY" = "${exp%.*}" ] || ok=0
    fi
    [ "$ok" = 0 ] || echo "$m"
  done
}
# check_installation strict|relaxed: relaxed is what a kill may leave (a pending list beside a
# menu already made from it, a second generation of refs); strict what the next run leaves.
check_installation() {
  local mode=$1 id want
  check_row "$mode"
  want=$(listed)
  if [ "$(menu_ids)" != "$want" ]; then
    local agrees=0 p
    if [ "$mode" = relaxed ]; then
      for p in "$data"/status.list-*; do
        [ -e "$p" ] && [ "$(menu_ids)" = "$(listed "$p")" ] && agrees=1
      done
    fi
    [ "$agrees" = 1 ] || { fail "$mode: menu and status list differ"; diff <(echo "$want") <(menu_ids) || true; }
  fi
  [ -n "$want" ] || fail "$mode: empty status list"
  local keep exp fresh=" "
  exp=$(expired)
  # A fresh upper layer comes into being at the first boot of the deployment that brought it
  # (followers of a shared /opt name the mainline's before that).
  for id in $want $exp; do
    if ! was_booted "$id" && [ -s "$data/$id/config" ]; then
      cfgv "$id" upper; fresh+="$REPLY "
      cfgv "$id" opt_upper; fresh+="$REPLY "
    fi
  done
  for id in $want $exp; do
    [ -d "$data/$id/checkout/usr" ] || { fail "$mode: $id has no checkout"; continue; }
    [ -s "$data/$id/config" ] || fail "$mode: $id has no configuration"
    sysv "$id"
    [ -d "/sysroot/ostree/deploy/orvane/deploy/$REPLY/usr" ] || fail "$mode: $id has no system deployment"
    local kernels=("/boot/immutable/$id"/vmlinuz-* "/boot/immutable/$id"/initrd.img-*)
    [ -e "${kernels[0]}" ] && [ -e "${kernels[-1]}" ] || fail "$mode: $id has no kernels"
    refv $bootrepo "boot/$id"
    [ -n "$REPLY" ] || fail "$mode: $id has no boot ref"
    # A layer holds data: every one that the configuration names must be there.
    local part ref refs u l ou ol
    cfgv "$id" upper; u=$REPLY
    cfgv "$id" lower; l=$REPLY
    cfgv "$id" opt_upper; ou=$REPLY
    cfgv "$id" opt_lower; ol=$REPLY
    for part in etc usr opt; do
      refs="$u $l"
      [ "$part" != opt ] || [ "$ou $ol" = " " ] || refs="$ou $ol"
      local first=1
      for ref in $refs; do
        if [ "$first" = 1 ] && [[ $fresh == *" $ref "* ]]; then first=0; continue; fi
        first=0
        case $ref in
          none|default) ;;
          default:*) [ -d "$ovl/${ref#default:}" ] || fail "$mode: $id names the missing layers of ${ref#default:}" ;;
          *) [ -d "$ovl/layer-$ref/$part" ] || { fail "$mode: $id names the missing layer $ref ($part)"; cat "$data/$id/config"; } ;;
        esac
      done
    done
  done
  local gens
  gens=$(ref_generations)
  [ -n "$gens" ] || { fail "$mode: no generation of deployment refs names the status list"; ostree refs --repo=$datarepo | sort; }
  local k
  for k in vmlinuz initrd.img; do
    local f
    f=$(ls /boot/$k-* 2>/dev/null | head -n1)
    [ -n "$f" ] && cmp -s "$f" "/boot/immutable/$(listed | head -n1)/${f##*/}" || fail "$mode: /boot lacks the default's $k"
  done
  if [ "$mode" = relaxed ]; then
    [ "$snapshot_row" = 0 ] || check_snapshots relaxed
    return 0
  fi

  # What the next run leaves: one generation of refs, nothing stale, clean repositories.
  [ "$(echo "$gens" | wc -l)" = 1 ] && [ "$( (majors_of $datarepo; majors_of $sysrepo) | sort -u | wc -l)" = 1 ] ||
    { fail "strict: more than one generation of deployment refs"; ostree refs --repo=$datarepo | sort; echo "-- system"; ostree refs --repo=$sysrepo | sort; }
  keep=$( (listed; [ -z "$exp" ] || echo "$exp"; echo "$booted") | sort -u)
  local d
  for d in /sysroot/ostree /persistent/ostree/data /persistent/overlay/data /sysroot/ostree/snapshot /persistent/ostree/snapshot; do
    ! ls -d "$d"/tmp-* >/dev/null 2>&1 || fail "strict: left in $d: $(cd "$d" && ls -d tmp-* | xargs)"
  done
  # The kernel staging directories of the boot repository's commits.
  ! ls -d /var/tmp/orvane-immutable-* >/dev/null 2>&1 || fail "strict: left in /var/tmp: $(cd /var/tmp && ls -d orvane-immutable-* | xargs)"
  ! ls "$data"/status.list-* /boot/grub/grub.cfg-* >/dev/null 2>&1 || fail "strict: temporary list or menu left: $(ls "$data"/status.list-* /boot/grub/grub.cfg-* 2>/dev/null | xargs)"
  [ ! -e /boot/immutable/.kernel-sync-pending ] || fail "strict: kernel sync marker left"
  [ "$(ls "$data" | grep -vx -e status.list | sort)" = "$keep" ] || fail "strict: data deployments $(ls "$data" | xargs) for $(echo $keep)"
  [ "$(ls /boot/immutable | grep -vx -e repo -e lock | sort)" = "$keep" ] || fail "strict: kernel directories $(ls /boot/immutable | xargs)"
  [ "$(ls $bootrepo/refs/heads/boot | sort)" = "$keep" ] || fail "strict: boot refs $(ostree refs --repo=$bootrepo | xargs)"
  local layers="" key ref sys_keep=""
  for id in $keep; do
    for key in upper lower opt_upper opt_lower; do
      cfgv "$id" $key; ref=$REPLY
      [[ ! $ref =~ ^[0-9a-fA-F]+$ ]] || layers+="layer-$ref"$'\n'
      [[ $ref != default:* ]] || layers+="${ref#default:}"$'\n'
    done
    sysv "$id"; sys_keep+="$REPLY"$'\n'
  done
  local extra
  extra=$(ls "$ovl" | grep -vxF -f <( (echo "$keep"; printf '%s' "$layers") | sed '/^$/d') || true)
  [ -z "$extra" ] || fail "strict: overlay directories nothing names: $(echo $extra)"
  extra=$(ls /sysroot/ostree/deploy/orvane/deploy | grep -vxF -f <(printf '%s' "$sys_keep" | sed '/^$/d') || true)
  [ -z "$extra" ] || fail "strict: unused system deployments: $(echo $extra)"
  # The repositories' checks run side by side (each one reads its repository only).
  local repo n=0 jobs=()
  for repo in $datarepo $sysrepo; do
    if [ -n "$(ref_of $repo tmp/merge-cache)" ] && [ ! -s /run/vantrel/merge-cache.json ]; then
      fail "strict: merge-cache ref without its file in $repo"
    fi
    n=$((n + 1))
    { ostree prune --repo=$repo --refs-only --no-prune >/tmp/prune.$n 2>&1; echo $? >/tmp/prune-rc.$n; } &
    jobs+=($!)
  done
  for repo in $datarepo $sysrepo $bootrepo; do
    n=$((n + 1))
    { ostree fsck --repo=$repo >/tmp/fsck.$n 2>&1; echo $? >/tmp/fsck-rc.$n; } &
    jobs+=($!)
  done
  wait "${jobs[@]}"
  n=0
  for repo in $datarepo $sysrepo; do
    n=$((n + 1))
    [ "$(</tmp/prune-rc.$n)" = 0 ] || { fail "strict: prune $repo"; cat /tmp/prune.$n; }
    grep -q "No unreachable objects" /tmp/prune.$n || { fail "strict: unreachable objects left in $repo"; cat /tmp/prune.$n; }
  done
  for repo in $datarepo $sysrepo $bootrepo; do
    n=$((n + 1))
    if [ "$(</tmp/fsck-rc.$n)" != 0 ] || grep -qi corrupt /tmp/fsck.$n; then
      fail "strict: ostree fsck $repo"
      cat /tmp/fsck.$n
    fi
  done
  [ "$snapshot_row" = 0 ] || check_snapshots strict
  local lrc=0
  flock -n -E 99 /var/lib/vantrel/lock true || lrc=$?
  [ "$lrc" != 99 ] || fail "strict: the lock is still held"
}

# check_snapshots relaxed|strict: the snapshot list reads, and every snapshot it names has its
# refs in both repositories (the incremental one too) and its data directory; relaxed, the list
# is the one before the kill or the one the command writes; strict, nothing else is left: no
# snapshot ref, data directory or temporary list that the list does not account for.
check_snapshots() {
  local mode=$1 serial id inc now before
  vantrel snapshot list >/tmp/snaplist 2>&1 || { fail "$mode: snapshot list fails"; cat /tmp/snaplist; }
  now=$(snap_ids)
  [ "$(sed 1d /tmp/snaplist | cut -d' ' -f1 | sort)" = "$(sort <<<"$now" | sed '/^$/d')" ] ||
    { fail "$mode: snapshot list shows other snapshots than its file"; cat /tmp/snaplist "$snapconf"; }
  while read -r serial id inc; do
    [ -n "$(ref_of $sysrepo "snapshot/$id")" ] || fail "$mode: snapshot $id has no system ref"
    [ -n "$(ref_of $datarepo "snapshot/$id")" ] || fail "$mode: snapshot $id has no data ref"
    [ "$inc" = false ] || [ -n "$(ref_of $datarepo "snapshot/$id-increment")" ] || fail "$mode: snapshot $id has no incremental ref"
    [ -d "$snapdir/$id" ] || fail "$mode: snapshot $id has no data directory"
  done < <(snap_entries)
  if [ "$mode" = relaxed ]; then
    before=$(cat "$state/snaps-before")
    local ok=0
    [ "$now" != "$before" ] || ok=1
    case $row in
      snapshot-create)
        # One more, the newest.
        [ "$(head -n -1 <<<"$now")" != "$before" ] || [ "$(wc -l <<<"$now")" != "$(( $(sed '/^$/d' <<<"$before" | wc -l) + 1 ))" ] || ok=1 ;;
      snapshot-rollback-others) [ "$now" != "$(cat "$state/snap-target")" ] || ok=1 ;;
      # Without the first, or without both.
      snapshot-delete)
        local del
        mapfile -t del <"$state/delete-ids"
        [ "$now" != "$(grep -vx -e "${del[0]}" <<<"$before" || true)" ] || ok=1
        [ "$now" != "$(grep -vx -e "${del[0]}" -e "${del[1]}" <<<"$before" || true)" ] || ok=1 ;;
    esac
    [ "$ok" = 1 ] || { fail "relaxed: the snapshot list is neither the old nor the new one"; echo "before: $(echo $before)"; echo "now: $(echo $now)"; }
    return 0
  fi
  local want_sys want_data
  want_sys=$(sed '/^$/d' <<<"$now" | sort)
  want_data=$(snap_entries | while read -r serial id inc; do echo "$id"; [ "$inc" = false ] || echo "$id-increment"; done | sort)
  [ "$(find $sysrepo/refs/heads/snapshot -type f -printf '%P\n' 2>/dev/null | sort)" = "$want_sys" ] ||
    fail "strict: system snapshot refs $(ostree refs --repo=$sysrepo snapshot | xargs) for the list's $(echo $want_sys)"
  [ "$(find $datarepo/refs/heads/snapshot -type f -printf '%P\n' 2>/dev/null | sort)" = "$want_data" ] ||
    fail "strict: data snapshot refs $(ostree refs --repo=$datarepo snapshot | xargs) for the list's $(echo $want_data)"
  [ "$(ls -A "$snapdir" | grep -vx setting.conf | sort)" = "$want_sys" ] ||
    fail "strict: in $snapdir: $(ls -A "$snapdir" | xargs) for the list's $(echo $want_sys)"
}

# check_row relaxed|strict: what the rows below hold beyond the checks of every row.
#   snapshot-import: the status list is the one before or the one with the import's deployment
#     at its front; after the next changing command no extraction directory and no temporary
#     ref of the import is left.
#   snapshot-delete: a listed snapshot keeps the commits of its refs and the files of its data.
#   exec: the mount table is the one before the command (every tree read-only or writable as it
#     was, no mount or remount left); dpkg has the old or the new package, or the state of an
#     interrupted run, and its files are those of the version it names.
check_row() {
  local mode=$1
  case $row in
    snapshot-import)
      local d p big=""
      for d in /sysroot/ostree/snapshot /persistent/ostree/snapshot; do
        for p in "$d"/snapshot-extract-* "$d"/tmp-*; do
          [ -e "$p" ] || continue
          if [ "$mode" = strict ]; then fail "strict: extraction directory left: $p"; else big+=" ${p#/} $(du -sm "$p" | cut -f1) MB"; fi
        done
      done
      [ -z "$big" ] || echo "  extraction directories left by the kill:$big"
      local repo
      # What the repositories' own staging keeps meanwhile (for the record, ostree's to clean).
      for repo in $sysrepo $datarepo; do
        [ -z "$(ls -A "$repo/tmp" 2>/dev/null | grep -vx cache)" ] ||
          echo "  $mode: ${repo#/}/tmp holds $(du -sk "$repo/tmp" | cut -f1) kB: $(ls "$repo/tmp" | grep -vx cache | cut -c1-24 | xargs)"
      done
      for repo in $sysrepo $datarepo; do
        [ "$mode" = relaxed ] || [ ! -e "$repo/refs/heads/snapshot/tmp-rollback" ] || [ -z "$(find "$repo/refs/heads/snapshot/tmp-rollback" -type f)" ] ||
          fail "strict: temporary refs of the import left in $repo: $(find "$repo/refs/heads/snapshot/tmp-rollback" -type f -printf '%P ')"
      done
      if [ "$mode" = relaxed ]; then
        local before now
        mapfile -t before <"$state/list-before"
        mapfile -t now < <(listed)
        if [ "${now[*]}" != "${before[*]}" ]; then
          # Replace front: a new first entry, the rest as before.
          [ "${#now[@]}" = "${#before[@]}" ] && [ "${now[0]}" != "${before[0]}" ] && [ "${now[*]:1}" = "${before[*]:1}" ] ||
            { fail "relaxed: the status list is neither the old one nor the import's"; echo "before: ${before[*]}"; echo "now: ${now[*]}"; }
        fi
      fi ;;
    snapshot-delete)
      local serial id inc
      while read -r serial id inc; do
        [ -s "$state/snapdata/$id" ] || continue
        cmp -s "$state/snapdata/$id" <(snap_holds_now "$id") ||
          { fail "$mode: snapshot $id is listed without what it held"; diff "$state/snapdata/$id" <(snap_holds_now "$id") | head -n 20; }
      done < <(snap_entries) ;;
    exec)
      cmp -s "$state/mounts-before" <(mount_table) ||
        { fail "$mode: the mount table changed"; diff "$state/mounts-before" <(mount_table) || true; }
      local st ver want
      st=$(dpkg-query -W -f '${Status} ${Version}' e2e-crash 2>/dev/null) || st=absent
      want=$(cat "$state/deb-version")
      if [ "$mode" = strict ]; then
        [ "$st" = "install ok installed $want" ] || fail "strict: the package is $st, not version $want"
      else
        case $st in
          "install ok installed "*)
            ver=${st##* }
            [ "$st" = "$(cat "$state/deb-before")" ] || [ "$ver" = "$want" ] || fail "relaxed: the package is $st: neither the old nor the new one" ;;
          # What an interrupted dpkg run leaves: dpkg --configure -a or the next run completes it.
          *" half-installed "*|*" unpacked "*|*" half-configured "*|*" triggers-awaited "*|*" triggers-pending "*) ;;
          *" not-installed "*) [ "$(cat "$state/deb-before")" = absent ] || fail "relaxed: the package is $st" ;;
          *) [ "$st" = "$(cat "$state/deb-before")" ] || fail "relaxed: the package is $st" ;;
        esac
      fi
      case $st in
        "install ok installed "*)
          [ "$(cat /usr/share/e2e-crash/file 2>&1)" = "e2e-crash ${st##* }" ] || fail "$mode: the package's file is not that of ${st##* }" ;;
      esac ;;
  esac
}

dump_state() {
  echo "--- state after seed $seed (booted $booted)"
  [ ! -e /tmp/list-after-kill ] || { echo "-- the status list the kill left"; cat /tmp/list-after-kill; echo "-- the status list now"; }
  cat "$list"
  local id
  for id in $(ls "$data" | grep -vx status.list); do echo "-- $id"; cat "$data/$id/config" 2>/dev/null || echo "(no config)"; done
  echo "-- $ovl: $(ls "$ovl" | xargs)"
  echo "-- data refs: $(ostree refs --repo=$datarepo | sort | xargs)"
  echo "-- system refs: $(ostree refs --repo=$sysrepo | sort | xargs)"
  echo "-- boot refs: $(ostree refs --repo=$bootrepo | sort | xargs)"
  echo "-- command output"; cat "$ctl/out" "$ctl/err" 2>/dev/null | tail -n 20
  echo "-- the next run's errors"; tail -n 20 /tmp/next.err 2>/dev/null || true
  echo "-- mounts below the trees"; grep -E ' /(persistent|sysroot|boot)' /proc/self/mountinfo | cut -d' ' -f5 || true
  echo "-- outside programs of the killed run"; cut -c1-160 "$ctl/execs" 2>/dev/null | tail -n 8
}

# --- eight changing commands at once ---------------------------------------------------------------
# Six deploys and two snapshot creations start together, first with --wait (all succeed in turn),
# then without (those that find the lock busy fail with the lock error and change nothing),
# while admin status and snapshot list answer all along, each with a view that the installation
# had at one moment.
concurrency() {
  local c=/run/conc
  mkdir -p "$c" /etc/vantrel/extra-backup.conf.d
  # The lists the installation goes through, read directly, and the answers meanwhile.
  poll() {
    local n=0
    while [ ! -e "$c/stop" ]; do
      n=$((n + 1))
      listed >"$c/seen.$n" 2>/dev/null || true
      local rc=0
      vantrel admin status >"$c/status.$n" 2>"$c/status-err.$n" || rc=$?
      echo "$rc" >"$c/status-rc.$n"
      rc=0
      vantrel snapshot list >"$c/snap.$n" 2>"$c/snap-err.$n" || rc=$?
      echo "$rc" >"$c/snap-rc.$n"
    done
    echo "$n" >"$c/polls"
  }
  # Every list the installation commits, read in a tight loop beside the poller: an answer may
  # show a list that lived only between two of the poller's own reads.
  watch_lists() {
    local last="" now
    while [ ! -e "$c/stop" ]; do
      now=$(listed 2>/dev/null | tr '\n' ' ') || true
      if [ "$now" != "$last" ]; then
        echo "$now" >>"$c/lists"
        last=$now
      fi
      sleep 0.01
    done
  }
  # round WAIT-FLAG: starts the eight commands at the same moment; their status in $c/rc.K.
  round() {
    local flag=$1 k pids=()
    rm -f "$c/go" "$c/stop" "$c"/rc.* "$c"/out.* "$c"/err.* "$c"/seen.* "$c"/status* "$c"/snap* "$c/lists"
    for k in 1 2 3 4 5 6 7 8; do
      (
        while [ ! -e "$c/go" ]; do sleep 0.005; done
        rc=0
        if [ "$k" -le 6 ]; then
          vantrel $flag admin deploy 3>/dev/null >"$c/out.$k" 2>"$c/err.$k" || rc=$?
        else
          vantrel $flag snapshot create "conc-$k" "" 3>/dev/null >"$c/out.$k" 2>"$c/err.$k" || rc=$?
        fi
        echo "$rc" >"$c/rc.$k"
      ) &
      pids+=($!)
    done
    watch_lists &
    local watcher=$!
    poll &
    local poller=$!
    : >"$c/go"
    wait "${pids[@]}"
    : >"$c/stop"
    wait "$poller" "$watcher"
  }
  # The answers of the poller: each status shows one list that the installation had, each
  # snapshot list a prefix of the final one.
  check_answers() {
    local name=$1 n i seen_all final_snaps
    n=$(cat "$c/polls")
    [ "$n" -ge 1 ] || fail "$name: no answer meanwhile"
    seen_all=$(for ((i = 1; i <= n; i++)); do tr '\n' ' ' <"$c/seen.$i"; echo; done; cat "$c/lists" 2>/dev/null; listed | tr '\n' ' '; echo)
    final_snaps=$(vantrel snapshot list | sed 1d | cut -d' ' -f1 | tr '\n' ' ')
    for ((i = 1; i <= n; i++)); do
      [ "$(cat "$c/status-rc.$i")" = 0 ] || { fail "$name: admin status $i failed"; cat "$c/status-err.$i"; }
      local ids
      ids=$(sed -n 's/^.*ExtCommitIdIdx: //p' "$c/status.$i" | tr '\n' ' ')
      # The booted deployment shows as a hidden entry once the list no longer names it.
      grep -qxF "$ids" <<<"$seen_all" || grep -qxF "${ids% $booted }" <<<"$seen_all" ||
        { fail "$name: admin status $i shows a list the installation never had: $ids"; }
      [ "$(cat "$c/snap-rc.$i")" = 0 ] || { fail "$name: snapshot list $i failed"; cat "$c/snap-err.$i"; }
      local snaps
      snaps=$(sed 1d "$c/snap.$i" | cut -d' ' -f1 | tr '\n' ' ')
      [[ $final_snaps == "$snaps"* ]] || fail "$name: snapshot list $i is no view the installation had: $snaps (final $final_snaps)"
    done
    echo "$name: $n answers of admin status and snapshot list meanwhile"
  }
  local k before_deploys deploys creates
  # With --wait: all eight in turn.
  round --wait
  for k in 1 2 3 4 5 6 7 8; do
    [ "$(cat "$c/rc.$k")" = 0 ] || { fail "waiting command $k: status $(cat "$c/rc.$k")"; tail -c 400 "$c/err.$k"; echo; }
  done
  [ "$(grep -c '^Commandline: vantrel --wait admin deploy$' /var/log/vantrel/history.log)" = 6 ] || fail "six deploys in the history"
  [ "$(vantrel snapshot list | grep -c ' conc-')" = 2 ] || fail "two snapshots made"
  check_answers "with --wait"
  check_installation relaxed

  # Without --wait: the first one takes the lock, the busy ones fail and change nothing.
  before_deploys=$(grep -c '^Commandline: vantrel admin deploy$' /var/log/vantrel/history.log || true)
  local snaps_before lock_errors=0 ok_deploys=0 ok_creates=0
  snaps_before=$(vantrel snapshot list | grep -c ' conc-' || true)
  round ""
  for k in 1 2 3 4 5 6 7 8; do
    local rc
    rc=$(cat "$c/rc.$k")
    if [ "$rc" = 0 ]; then
      if [ "$k" -le 6 ]; then ok_deploys=$((ok_deploys + 1)); else ok_creates=$((ok_creates + 1)); fi
    elif [ "$rc" = 1 ] && grep -q '^Error: .*unable to acquire the operation lock (/var/lib/vantrel/lock): .*maybe another instance is running, $' "$c/err.$k" &&
      grep -qx 'use -w|--wait to wait for it to finish' "$c/err.$k" && [ ! -s "$c/out.$k" ]; then
      lock_errors=$((lock_errors + 1))
    else
      fail "busy command $k: status $rc"
      cat "$c/out.$k" "$c/err.$k"
    fi
  done
  [ "$lock_errors" -ge 1 ] || fail "no command found the lock busy"
  deploys=$(grep -c '^Commandline: vantrel admin deploy$' /var/log/vantrel/history.log || true)
  [ "$deploys" = "$((before_deploys + ok_deploys))" ] || fail "history: $deploys deploys for $ok_deploys successes"
  creates=$(vantrel snapshot list | grep -c ' conc-' || true)
  [ "$creates" = "$((snaps_before + ok_creates))" ] || fail "snapshots: $creates for $ok_creates successes"
  echo "without --wait: $((ok_deploys + ok_creates)) succeeded, $lock_errors found the lock busy"
  check_answers "without --wait"
  # The next deploy collects what the others left.
  vantrel admin deploy 3>/dev/null >/tmp/next.out 2>/tmp/next.err || { fail "the next admin deploy"; cat /tmp/next.err; }
  check_installation strict
}

# --- the automatic refresh beside a waiting command ------------------------------------------------
# Boot 1: the refresh runs over its threshold at a lowered priority, and `admin deploy --wait`
# starts while it holds the lock: it nudges the refresh and deploys after it. Boot 2: a snapshot
# creation holds the lock and the refresh waits for it. Each time both succeed in turn and the
# installation is whole.
lock_held() {
  local ino
  ino=$(stat -c %i /var/lib/vantrel/lock 2>/dev/null) || return 1
  grep -q ":$ino " /proc/locks
}
# await_line FILE PATTERN PID: waits up to a minute for PATTERN in FILE while PID runs.
await_line() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 0
    sleep 0.05
  done
}
auto_refresh_beside() {
  local pidfile=/run/orvane-immutable-auto-refresh.pid c=/run/autoref lower rc=0 wrc=0 i
  mkdir -p $c /etc/vantrel/extra-backup.conf.d
  printf '[global]\nopt-shared-across-deploys = true\nauto-refresh-size-threshold = 1\n' >/etc/vantrel/vantrel.conf
  change_files
  # Over the threshold: 3 MiB written into the layer below (without one the refresh runs anyway).
  lower=$(layer_path "$(cfg_get "$booted" lower)" "$booted" usr)
  [ -z "$lower" ] || head -c 3145728 /dev/urandom >"$lower/e2e-big-$SANDBOX_BOOT"
  if [ "$SANDBOX_BOOT" = 1 ]; then
    nice -n 10 vantrel -v --wait admin deploy --auto-refresh 3>/dev/null >$c/ref.out 2>$c/ref.err &
    local refresher=$!
    for ((i = 0; i < 6000; i++)); do [ -s "$pidfile" ] && break; sleep 0.01; done
    [ -s "$pidfile" ] || fail "the refresh names itself in its PID file"
    # A refresh of this small installation can end before the waiter has started: it is held
    # stopped, as soon as it names itself (it has its libraries loaded by then and goes fast),
    # until the waiter has sent its signal, which stays pending meanwhile.
    local named waiter
    named=$(cat "$pidfile" 2>/dev/null || true)
    [ -z "$named" ] || kill -STOP "$named" 2>/dev/null || true
    save_view "$booted"
    vantrel -v --wait admin deploy 3>/dev/null >$c/wait.out 2>$c/wait.err &
    waiter=$!
    await_line $c/wait.err "SIGUSR1 signal to process" "$waiter"
    [ -z "$named" ] || kill -CONT "$named" 2>/dev/null || true
    wait "$waiter" || wrc=$?
    wait "$refresher" || rc=$?
    [ "$rc" = 0 ] && [ "$(cat $c/ref.out)" = "Deploy successfully." ] || { fail "the refresh: status $rc"; cat $c/ref.out; tail -n 20 $c/ref.err; }
    grep -q "Refresh completed successfully" $c/ref.err || fail "the refresh refreshed"
    [ "$wrc" = 0 ] && [ "$(cat $c/wait.out)" = "Deploy successfully." ] || { fail "the waiting deploy: status $wrc"; cat $c/wait.out; tail -n 20 $c/wait.err; }
    grep -q "Sent SIGUSR1 signal to process" $c/wait.err || fail "the waiting deploy nudges the refresh"
    grep -q "Received USR1 signal" $c/ref.err || fail "the refresh takes the nudge"
    # In turn: the deploy's backup came after the refresh's deployment, which replaced the booted one.
    local d n
    d=$(listed | sed -n 1p) n=$(listed | sed -n 2p)
    [ "$(cfg_get "$n" replace)" = "$booted" ] || { fail "the refresh's deployment second, the deploy's first"; cat "$list"; }
    save_view "$d" "$booted"
  else
    # Held stopped with the lock until the refresh is seen waiting for it. A creation can end,
    # or let the lock go, between the look at the lock and the stop: then it is let run to its
    # end and the next one is held.
    local creator held=0 try
    for ((try = 0; try < 20 && held == 0; try++)); do
      vantrel --wait snapshot create held "" 3>/dev/null >$c/snap.out 2>$c/snap.err &
      creator=$!
      for ((i = 0; i < 1200; i++)); do lock_held && break; kill -0 "$creator" 2>/dev/null || break; sleep 0.01; done
      if kill -STOP "$creator" 2>/dev/null; then
        if lock_held; then held=1; continue; fi
        kill -CONT "$creator"
      fi
      wait "$creator" || { fail "a snapshot creation before the held one"; cat $c/snap.out; tail -n 20 $c/snap.err; }
    done
    [ "$held" = 1 ] || { fail "the snapshot creation holds the lock"; return 0; }
    local refresher
    vantrel -v --wait admin deploy --auto-refresh 3>/dev/null >$c/ref.out 2>$c/ref.err &
    refresher=$!
    await_line $c/ref.err "Another instance is running, waiting" "$refresher"
    kill -CONT "$creator"
    wait "$refresher" || rc=$?
    wait "$creator" || wrc=$?
    [ "$wrc" = 0 ] && grep -qE '^Snapshot created successfully, ID: [0-9a-f]{16}$' $c/snap.out || { fail "the snapshot creation: status $wrc"; cat $c/snap.out; tail -n 20 $c/snap.err; }
    [ "$rc" = 0 ] || { fail "the waiting refresh: status $rc"; cat $c/ref.out; tail -n 20 $c/ref.err; }
    grep -q "Refresh completed successfully" $c/ref.err || { fail "the waiting refresh refreshed"; tail -n 20 $c/ref.err; }
    grep -q "Another instance is running, waiting" $c/ref.err || fail "the refresh waited for the lock"
    # The next deploy collects the deployments that the refreshes replaced.
    vantrel admin deploy 3>/dev/null >$c/next.out 2>$c/next.err || { fail "the next admin deploy"; cat $c/next.err; }
    check_snapshots strict
  fi
  [ ! -e "$pidfile" ] || fail "PID file left"
  check_installation strict
}

# --- the package rows: upgrade, upgrade --download-only, the remote commands, clean ---------------
# They run on the package fixture (upgrade_fixture.sh, put in front of this script): the old
# versions of vt-apt-pkg and vt-tree-pkg installed, the new ones served from an apt archive and,
# the tree package, from the package remote "pkgs" (with a copy of it at /extra, the second
# remote of the remote row). Their commands change no deployment: without a power cut all kill
# points of a sandbox run in its first boot, and its end runs `admin deploy` and the checks of
# the whole installation.
pkgref=bookworm/vt-tree-pkg/2.0/amd64
oldref=bookworm/vt-tree-pkg/1.0/amd64
lists=/var/lib/vantrel/lists
remotes_dir=/etc/vantrel/remotes
die() { fail "setup: $*"; exit 1; }
installed() { dpkg-query -W -f '${Version}' "$1" 2>/dev/null || true; }
pkg_status() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null || true; }
# pkg_refs REPO: its package refs (four parts).
pkg_refs() { ostree refs --repo="$1" | awk -F/ 'NF == 4' | sort; }

# The outside programs of the package commands, behind the same wrapper (once a boot).
install_pkg_wrappers() {
  local p
  for p in /usr/bin/apt /usr/bin/apt-config /usr/bin/dpkg /usr/bin/dpkg-query /usr/bin/dpkg-deb \
    /usr/bin/dpkg-scanpackages /usr/lib/apt/methods/http; do
    [ -x "$p" ] && [ ! -e "$ctl/real/${p##*/}" ] || continue
    cp "$p" "$ctl/real/${p##*/}"
    mount --bind "$ctl/wrap" "$p"
  done
}

# pkg_serve_again: the servers of the fixture after a boot, on their ports if they are free,
# else on new ones that the sources and the remotes then name.
pkg_serve_again() {
  local a o f
  read -r apt_port ostree_port <"$srv/ports"
  a=$(die() { exit 1; }; serve "$srv/apt" "$srv/apt.log" "$apt_port") || a=""
  o=$(die() { exit 1; }; serve "$srv/pkgrepo" "$srv/ostree.log" "$ostree_port") || o=""
  [ -n "$a" ] || a=$(serve "$srv/apt" "$srv/apt.log")
  [ -n "$o" ] || o=$(serve "$srv/pkgrepo" "$srv/ostree.log")
  if [ "$a" != "$apt_port" ]; then
    sed -i "s|127\.0\.0\.1:$apt_port/|127.0.0.1:$a/|" /etc/apt/sources.list
    apt-get update >/dev/null 2>&1 || die "apt-get update"
  fi
  if [ "$o" != "$ostree_port" ]; then
    for f in "$remotes_dir"/*.conf; do sed -i "s|127\.0\.0\.1:$ostree_port|127.0.0.1:$o|" "$f"; done
    vantrel upgrade update-remote >/tmp/setup.out 2>&1 || { cat /tmp/setup.out; die "update-remote"; }
  fi
  apt_port=$a ostree_port=$o
  echo "$apt_port $ostree_port" >"$srv/ports"
}

# pkg_fixture: the fixture, made in the first boot (the conversion program on standard input),
# served again in every later one. What the checks compare with: the remote's commits of both
# tree package refs, the digests of the packages, the new versions' files.
pkg_fixture() {
  if [ -e "$srv/ready" ]; then pkg_serve_again; return; fi
  setup
  deb2ostree import --codename bookworm "$srv/vt-tree-pkg_1.0_amd64.deb" "$srv/pkgrepo" >/dev/null 2>"$srv/import.log" ||
    { cat "$srv/import.log"; die "import 1.0"; }
  ostree summary -u --repo="$srv/pkgrepo" || die "summary"
  ostree init --mode=archive --repo="$srv/pkgrepo/extra" || die "extra"
  ostree pull-local --repo="$srv/pkgrepo/extra" "$srv/pkgrepo" >/dev/null || die "extra pull"
  ostree summary -u --repo="$srv/pkgrepo/extra" || die "extra summary"
  # The summary cache anew: the one add-remote fetched lists the new ref only.
  rm -f "$lists"/*
  vantrel upgrade update-remote >/tmp/setup.out 2>&1 || { cat /tmp/setup.out; die "update-remote"; }
  local r
  for r in $pkgref $oldref; do ostree rev-parse --repo="$srv/pkgrepo" "$r" >"$srv/commit-${r//\//_}"; done
  (cd "$srv" && sha256sum vt-*.deb) >"$srv/debs.sha256"
  local p
  for p in vt-apt-pkg vt-tree-pkg; do
    dpkg-deb --fsys-tarfile "$srv/${p}_2.0_amd64.deb" | tar -xOf - "./usr/share/vt-e2e/$p.bin" | md5sum >"$srv/$p.bin.md5"
  done
  mkdir -p "$srv/whole"
  echo "$apt_port $ostree_port" >"$srv/ports"
  : >"$srv/ready"
}

# pkg_setup: what the command of the row has to do. The upgrades find the old versions and no
# package cached; clean finds both versions of both packages cached as .deb files and the tree
# package's refs in both repositories.
pkg_setup() {
  local repo r p
  case $row in
    upgrade|upgrade-download)
      if [ "$(installed vt-apt-pkg)/$(installed vt-tree-pkg)" != 1.0/1.0 ]; then
        dpkg -i "$srv/vt-apt-pkg_1.0_amd64.deb" "$srv/vt-tree-pkg_1.0_amd64.deb" >/tmp/setup.out 2>&1 || { cat /tmp/setup.out; die "dpkg -i"; }
      fi
      for repo in $datarepo $sysrepo; do
        for r in $(pkg_refs $repo); do ostree refs --repo=$repo --delete "$r"; done
        ostree prune --repo=$repo --refs-only >/dev/null
      done
      rm -rf "${cache:?}"/* ;;
    clean)
      mkdir -p "$cache"
      for p in "$srv"/vt-*.deb; do
        [ -e "$cache/${p##*/}" ] || { cp "$p" "$cache/.${p##*/}.new" && mv "$cache/.${p##*/}.new" "$cache/${p##*/}"; }
      done
      for repo in $datarepo $sysrepo; do
        ostree pull-local --repo=$repo "$srv/pkgrepo" $pkgref $oldref >/dev/null || die "pull-local into $repo"
      done ;;
  esac
}

pkg_command() {
  case $row in
    upgrade) cmd=(vantrel upgrade) ;;
    upgrade-download) cmd=(vantrel upgrade --download-only) ;;
    clean) cmd=(vantrel upgrade clean); [ $((seed % 2)) = 0 ] || cmd+=(--all) ;;
    remotes)
      if [ $((seed % 3)) = 0 ]; then
        cmd=(vantrel upgrade update-remote)
      elif [ -e "$remotes_dir/extra.conf" ]; then
        cmd=(vantrel upgrade delete-remotes extra)
      else
        cmd=(vantrel upgrade add-remote -n extra -u "http://127.0.0.1:$ostree_port/extra" -o gpg-verify=false)
      fi ;;
  esac
}

# whole_deb FILE: the file is one of the fixture's packages, byte for byte.
whole_deb() { grep -qxF "$(cd "${1%/*}" && sha256sum "${1##*/}")" "$srv/debs.sha256"; }
# The mounts and files of an installation that its end takes away.
install_left() {
  local m
  m=$(awk '$5 ~ "^/(persistent|sysroot)/ostree/debtree" { print $5 }' /proc/self/mountinfo | xargs)
  [ -z "$m" ] || echo "mounts: $m"
  local d
  for d in /persistent/ostree/debtree/local-repo /persistent/ostree/debtree/packages /sysroot/ostree/debtree/packages; do
    [ ! -e "$d" ] || echo "$d"
  done
}
# dpkg_interrupted: apt's "dpkg was interrupted": dpkg's journal holds an update.
dpkg_interrupted() { [ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]; }

# check_pkg relaxed|strict: the package caches, installed packages, remotes and summary cache.
check_pkg() {
  local mode=$1 p v st repo r c
  # Installed: the old or the new version (the upgrade alone installs), the new one installed
  # whole after the next run, with its files.
  for p in vt-apt-pkg vt-tree-pkg; do
    v=$(installed $p) st=$(pkg_status $p)
    if [ "$row" = upgrade ]; then
      [ "$v" = 1.0 ] || [ "$v" = 2.0 ] || fail "$mode: $p at version '$v' ($st)"
      if [ "$mode" = strict ]; then
        [ "$v/$st" = "2.0/install ok installed" ] || fail "strict: $p is '$v' ($st) after the next upgrade"
        [ "$(md5sum </usr/share/vt-e2e/$p.bin)" = "$(cat "$srv/$p.bin.md5")" ] || fail "strict: $p's files are not those of its new version"
      fi
    else
      [ "$v/$st" = "1.0/install ok installed" ] || fail "$mode: $p is '$v' ($st), not the old version installed"
    fi
  done
  # Package refs: only the remote's, each at the remote's commit; complete after the next run.
  # The first step of a pull leaves a ref at a commit that OSTree marks partial: a kill may
  # leave that, nothing else.
  for repo in $datarepo $sysrepo; do
    for r in $(pkg_refs $repo); do
      c=$(ref_of $repo "$r")
      case $r in $pkgref|$oldref) ;; *) fail "$mode: unknown package ref $r in $repo"; continue ;; esac
      [ "$c" = "$(cat "$srv/commit-${r//\//_}")" ] || fail "$mode: $r in $repo at $c, not the remote's commit"
      if [ -e "$repo/state/$c.commitpartial" ]; then
        # (After the next run only one that it had no need to fetch.)
        if [ "$mode" = strict ] && [ "${next_fetches:-1}" = 0 ]; then
          echo "  left partial, unused: $r in $repo"
        else
          [ "$mode" = relaxed ] && [[ $row == upgrade* ]] || fail "$mode: $r in $repo is a partial commit"
        fi
      elif ! ostree ls --repo=$repo -R "$r" >/dev/null 2>&1; then
        fail "$mode: $r in $repo does not list its tree"
      fi
    done
  done
  # .deb files under their final names: whole ones only after the next run; one that is not
  # whole after a kill is fetched again.
  bad_debs=""
  for p in "$cache"/*.deb; do
    [ -e "$p" ] || continue
    if ! whole_deb "$p"; then
      if [ "$mode" = relaxed ] && [[ $row == upgrade* ]]; then bad_debs+=" ${p##*/}"; else fail "$mode: $p is not whole"; fi
    fi
  done
  [ -z "$bad_debs" ] || echo "  not whole after the kill:$bad_debs"
  # The remote files read; the repositories' configurations read.
  vantrel upgrade list-remotes >/tmp/remotes.out 2>&1 || { fail "$mode: list-remotes"; cat /tmp/remotes.out; }
  for repo in $datarepo $sysrepo; do
    ostree remote list --repo=$repo >/dev/null 2>&1 || fail "$mode: the remotes of $repo do not read"
  done
  # The summary cache: every summary one of the remotes', every metadata file a JSON object.
  local f
  for f in "$lists"/* "$lists"/.[!.]*; do
    [ -e "$f" ] || continue
    case ${f##*/} in
      *_summary) cmp -s "$f" "$srv/pkgrepo/summary" || cmp -s "$f" "$srv/pkgrepo/extra/summary" || fail "$mode: $f is no summary of the remotes" ;;
      *_summary.meta) python3 -c 'import json, sys; assert isinstance(json.load(open(sys.argv[1])), dict)' "$f" 2>/dev/null || fail "$mode: $f is no metadata" ;;
      *) if [ "$mode" = relaxed ]; then echo "  left in the summary cache: ${f##*/}"; else fail "strict: left in the summary cache: ${f##*/}"; fi ;;
    esac
  done
  [ "$mode" = strict ] || return 0

  local left
  left=$(install_left)
  [ -z "$left" ] || fail "strict: left by an installation: $left"
  case $row in
    upgrade|upgrade-download)
      # (A kill after the installation leaves the next upgrade nothing to fetch: after a power
      # cut its caches may not have reached the disk.)
      if [ "$next_fetches" = 1 ]; then
        whole_deb "$cache/vt-apt-pkg_2.0_amd64.deb" || fail "strict: the apt package is not cached whole"
        [ "$(pkg_refs $datarepo)" = "$pkgref" ] || fail "strict: data repository refs: $(pkg_refs $datarepo | xargs)"
      fi
      [ -z "$(pkg_refs $sysrepo)" ] || fail "strict: system repository refs: $(pkg_refs $sysrepo | xargs)" ;;
    clean)
      local want_debs="" want_refs=""
      if [ "${cmd[-1]}" != --all ]; then
        want_debs=$'vt-apt-pkg_2.0_amd64.deb\nvt-tree-pkg_2.0_amd64.deb' want_refs=$pkgref
      fi
      [ "$(find "$cache" -type f -printf '%P\n' | sort)" = "$want_debs" ] || fail "strict: cached after clean: $(ls -A "$cache" | xargs)"
      for repo in $datarepo $sysrepo; do
        [ "$(pkg_refs $repo)" = "$want_refs" ] || fail "strict: package refs in $repo after clean: $(pkg_refs $repo | xargs)"
      done ;;
    remotes) check_remotes_agree ;;
  esac
  # What the refs name is complete in both repositories.
  local n=0 jobs=()
  for repo in $datarepo $sysrepo; do
    n=$((n + 1))
    { ostree fsck --repo=$repo >/tmp/pfsck.$n 2>&1; echo $? >/tmp/pfsck-rc.$n; } &
    jobs+=($!)
  done
  wait "${jobs[@]}"
  for n in 1 2; do
    [ "$(</tmp/pfsck-rc.$n)" = 0 ] && ! grep -qi corrupt /tmp/pfsck.$n || { fail "strict: ostree fsck"; cat /tmp/pfsck.$n; }
  done
}

# The remote files, both repositories' remote sections and the summary cache agree.
check_remotes_agree() {
  local names repo n url want f
  names=$(cd "$remotes_dir" 2>/dev/null && ls -- *.conf 2>/dev/null | sed 's/\.conf$//' | sort)
  for repo in $datarepo $sysrepo; do
    [ "$(ostree remote list --repo=$repo | sort)" = "$names" ] || fail "strict: remotes of $repo: $(ostree remote list --repo=$repo | xargs) for the files' $(echo $names)"
    for n in $names; do
      url=$(sed -n 's/^url *= *//p' "$remotes_dir/$n.conf")
      [ "$(ostree remote show-url --repo=$repo "$n" 2>&1)" = "$url" ] || fail "strict: $n in $repo has another URL than its file's $url"
      [ "$(ostree config --repo=$repo get "remote \"$n\".gpg-verify" 2>&1)" = false ] || fail "strict: $n in $repo lost its gpg-verify setting"
    done
  done
  # One summary and its metadata for each remote's URL, nothing else.
  want=$(for n in $names; do
    url=$(sed -n 's/^url *= *//p' "$remotes_dir/$n.conf")
    url=${url#http://}; url=${url%/}
    echo "${url//\//_}_summary"; echo "${url//\//_}_summary.meta"
  done | sort -u)
  [ "$(ls -A "$lists" | sort)" = "$want" ] || fail "strict: the summary cache holds $(ls -A "$lists" | xargs) for $(echo $want)"
}

# pkg_next: the next changing command of the row after the kill, the same command run again;
# then the checks. A kill while dpkg ran leaves apt's "dpkg was interrupted": the upgrade says
# so and fails, `dpkg --configure -a` (what apt asks for) mends it, and the upgrade after it
# installs. A remote command whose remote file was written or removed before the kill fails
# with the remote's existence; `update-remote` rebuilds the repositories' remotes.
pkg_next() {
  local rc=0 interrupted=0 left
  dpkg_interrupted && interrupted=1
  next_fetches=1
  [ "$row" != upgrade ] || [ "$(installed vt-apt-pkg)/$(installed vt-tree-pkg)" != 2.0/2.0 ] ||
    [ "$(pkg_status vt-apt-pkg)/$(pkg_status vt-tree-pkg)" != "install ok installed/install ok installed" ] || next_fetches=0
  "${cmd[@]}" 3>/dev/null >/tmp/next.out 2>/tmp/next.err || rc=$?
  if [ "$rc" != 0 ] && [ "$row" = upgrade ] && [ "$interrupted" = 1 ] &&
    grep -q "dpkg was interrupted, you must manually run 'dpkg --configure -a'" /tmp/next.err; then
    echo "  dpkg was interrupted: the next upgrade says so"
    left=$(install_left)
    [ -z "$left" ] || fail "the upgrade that found dpkg interrupted left: $left"
    dpkg --configure -a >/tmp/configure.out 2>&1 || { fail "dpkg --configure -a"; cat /tmp/configure.out; }
    rc=0
    "${cmd[@]}" 3>/dev/null >/tmp/next.out 2>/tmp/next.err || rc=$?
  elif [ "$rc" = 1 ] && [ "$row" = remotes ] &&
    grep -qE '^Error: failed to (add|delete) remote.*: remote extra has (not )?existed$' /tmp/next.err; then
    echo "  $(tail -n1 /tmp/next.err)"
    rc=0
    vantrel upgrade update-remote >/tmp/next.out 2>/tmp/next.err || rc=$?
  fi
  if [ "$rc" != 0 ]; then
    fail "the next ${cmd[*]}: status $rc"
    cat /tmp/next.out; tail -n 30 /tmp/next.err
  fi
  [ "$interrupted" = 0 ] || [ "$row" = upgrade ] || fail "dpkg interrupted by ${cmd[*]}"
}

# pkg_finish: after the kill (or the boot after the power cut).
pkg_finish() {
  # After a power cut the command is the row's again.
  declare -p cmd >/dev/null 2>&1 || pkg_command
  cp "$list" /tmp/list-after-kill
  check_installation relaxed
  check_pkg relaxed
  local left
  left=$(install_left)
  [ -z "$left" ] || echo "  left by the kill: $left"
  dpkg_interrupted && echo "  left by the kill: dpkg's journal ($(ls /var/lib/dpkg/updates | xargs))"
  pkg_next
  local before=$fails
  check_pkg strict
  [ "$fails" = "$before" ] || { echo "-- the next run"; tail -n 30 /tmp/next.out /tmp/next.err; }
  rm -f "$state/pending"
}

# pkg_end: the end of a boot of a package row: the next deploy, the checks of the installation.
pkg_end() {
  local rc=0
  vantrel admin deploy 3>/dev/null >/tmp/next.out 2>/tmp/next.err || rc=$?
  if [ "$rc" != 0 ] || [ "$(cat /tmp/next.out)" != "Deploy successfully." ]; then
    fail "the next admin deploy: status $rc"
    cat /tmp/next.out /tmp/next.err
  fi
  check_installation strict
}

# pkg_boot: every kill point of the sandbox in this boot, one after another.
pkg_boot() {
  local k t_start t0
  mark_booted "$booted"
  install_wrappers
  install_pkg_wrappers
  pkg_fixture
  for ((k = 0; k < ${ITERATIONS:-2}; k++)); do
    seed=$((base_seed + k))
    t_start=$SECONDS
    read -r calib_ms calib_execs calib_lines < <(cat "$state/calib-$row" 2>/dev/null || echo "${CALIB:-6000 40 14}")
    [[ "$calib_ms $calib_execs ${calib_lines:=14}" =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] || { calib_ms=6000 calib_execs=40 calib_lines=14; }
    RANDOM=$seed
    pkg_setup
    pkg_command
    pick_point
    t0=$SECONDS
    run_killed "$point"
    echo "crash $row seed $seed: kill at $point${last_exec:+ ($last_exec)}: $outcome (${cmd[*]}; $((SECONDS - t0)) s, setup $((t0 - t_start)) s)"
    if [ "$outcome" != killed ] && [ "$outcome" != "completed 0" ]; then
      fail "the command failed without a kill"
      cat "$ctl/out" "$ctl/err"
    fi
    t0=$SECONDS
    pkg_finish
    echo "  seconds: next run and checks $((SECONDS - t0))"
    [ "$fails" -eq 0 ] || { dump_state; exit 1; }
  done
  pkg_end
  [ "$fails" -eq 0 ] || { dump_state; exit 1; }
}

# --- one iteration --------------------------------------------------------------------------------
if [ "$row" = auto-refresh ]; then
  mkdir -p "$state/booted"
  if has_view "$booted" && ! cmp -s "$state/views/$booted" <(view); then
    fail "boot $SANDBOX_BOOT of $booted does not show the files it had"
    diff "$state/views/$booted" <(view) || true
  fi
  mark_booted "$booted"
  auto_refresh_beside
  [ "$fails" -eq 0 ] || { dump_state; exit 1; }
  echo "crash auto-refresh: boot $SANDBOX_BOOT: the refresh and a waiting command in turn"
  exit 0
fi
if [ "$row" = concurrency ]; then
  concurrency
  [ "$fails" -eq 0 ] || { dump_state; exit 1; }
  exit 0
fi
# import_made_from: the next deploy backs up the running system. After a power cut that may be
# the import's deployment, which shows the files of the export.
import_made_from() {
  if ! has_view "$booted"; then
    cp "$state/export-view" "$state/views/$booted"
    ino_of "$booted" >"$state/views/$booted.ino"
  fi
  made_from=$booted
}
# finish_iteration: what follows a kill (or, after a power cut, the boot from what reached the
# disk): the installation as the kill left it, the next changing command, the installation it
# leaves; every deployment made meanwhile shows the files of the system it came from.
finish_iteration() {
  # (The deploy at the end only: a boot after a power cut starts the system the command ran on.)
  if [ "$pkg_row" = 1 ]; then pkg_finish; [ "$iteration" -lt "${ITERATIONS:-1}" ] || pkg_end; return; fi
  local made_from before_ids t1=$SECONDS
  made_from=$(sed -n 1p "$state/pending")
  [ "$row" != snapshot-import ] || import_made_from
  before_ids=$(sed 1d "$state/pending")
  cp "$list" /tmp/list-after-kill
  check_installation relaxed
  # What the stale clean-up of the next run has to remove.
  local d left=""
  for d in /sysroot/ostree /persistent/ostree/data /persistent/overlay/data /sysroot/ostree/snapshot /persistent/ostree/snapshot; do
    for p in "$d"/tmp-* "$d"/status.list-*; do [ ! -e "$p" ] || left+=" ${p#/}"; done
  done
  for p in /var/tmp/orvane-immutable-* /boot/grub/grub.cfg-*; do [ ! -e "$p" ] || left+=" ${p#/}"; done
  [ -z "$left" ] || echo "  left by the kill:$left"
  # The next changing command finds what the kill left and runs as if nothing had happened:
  # for a snapshot row a snapshot creation (which clears what no snapshot accounts for) first.
  local rc=0
  if [ "$snapshot_row" = 1 ]; then
    vantrel snapshot create "next-$seed" "" 3>/dev/null >/tmp/next.out 2>/tmp/next.err || rc=$?
    if [ "$rc" != 0 ] || ! grep -qE '^Snapshot created successfully, ID: [0-9a-f]{16}$' /tmp/next.out; then
      fail "the next snapshot create: status $rc"
      cat /tmp/next.out /tmp/next.err
    fi
  fi
  # For the exec row the same package run and attribute again, to the end.
  if [ "$row" = exec ]; then
    local want
    want=$(cat "$state/deb-version")
    sh -c 'vantrel admin exec -- dpkg -i "$1" && vantrel admin file-op setxattr "$2" "user.e2e-crash=$3"' \
      sh "$state/e2e-crash.deb" /usr/share/e2e-crash/file "$want" >/tmp/next.out 2>/tmp/next.err || { fail "the next exec and file-op"; cat /tmp/next.out /tmp/next.err; }
    [ "$(getfattr -h --only-values -n user.e2e-crash /usr/share/e2e-crash/file 2>/dev/null)" = "$want" ] || fail "the next file-op: no attribute $want"
  fi
  vantrel admin deploy 3>/dev/null >/tmp/next.out 2>/tmp/next.err || rc=$?
  if [ "$rc" != 0 ] || [ "$(cat /tmp/next.out)" != "Deploy successfully." ]; then
    fail "the next admin deploy: status $rc"
    cat /tmp/next.out /tmp/next.err
  fi
  local t2=$SECONDS
  check_installation strict
  echo "  seconds: next run $((t2 - t1)), checks $((SECONDS - t2))"
  # A snapshot rollback's deployment shows the snapshot's files: only the next deploy's is known.
  local id new_ids
  new_ids=$(listed)
  # (No "| head": with pipefail the writer's broken pipe would end the script.)
  case $row in snapshot-rollback*) new_ids=${new_ids%%$'\n'*} ;; esac
  case $row in snapshot-import) new_ids=${new_ids%%$'\n'*} ;; esac
  # (The IDs go to grep as a here-string: bash's echo writes a line at a time, so a reader that
  # stops at the first match would break the pipe and, with pipefail, fail the test.)
  for id in $new_ids; do
    grep -qxF "$id" <<<"$before_ids" || save_view "$id" "$made_from"
  done
  rm -f "$state/pending"
}

if [ "$pkg_row" = 1 ] && [ "$power" = 0 ]; then pkg_boot; exit 0; fi
# The package fixture's servers, for the iteration that a power cut left.
[ "$pkg_row" = 0 ] || pkg_fixture
# After a power cut this boot starts from what reached the disk: the iteration goes on here.
if [ -e "$state/pending" ]; then
  this_seed=$seed
  seed=$(cat "$state/pending-seed")
  echo "crash $row seed $seed: boot $SANDBOX_BOOT after the power cut booted $booted"
  finish_iteration
  [ "$fails" -eq 0 ] || { dump_state; exit 1; }
  seed=$this_seed
fi
# The files this boot shows are the files its deployment had when it was made or last booted.
if has_view "$booted"; then
  if ! cmp -s "$state/views/$booted" <(view); then
    fail "boot $SANDBOX_BOOT of $booted does not show the files it had"
    diff "$state/views/$booted" <(view) || true
  fi
fi
[ "$fails" = 0 ] || exit 1
if [ -n "${ITERATIONS:-}" ] && [ "$iteration" -ge "$ITERATIONS" ]; then
  echo "crash $row: boot $SANDBOX_BOOT shows the files of $booted"
  exit 0
fi

mark_booted "$booted"
t_start=$SECONDS
install_wrappers
[ "$pkg_row" = 0 ] || install_pkg_wrappers
row_setup
save_view "$booted"
{ echo "$booted"; ls "$data"; } >"$state/pending"
echo "$seed" >"$state/pending-seed"
row_command
if [ "$snapshot_row" = 1 ]; then
  snap_ids >"$state/snaps-before"
  echo "${cmd[-1]}" >"$state/snap-target"
fi
pick_point
# Everything before the command is on the disk, as on a system that has been idle for a while.
[ "$power" = 0 ] || sync
t0=$SECONDS
run_killed "$point"
echo "crash $row seed $seed: $([ "$power" = 1 ] && echo "power cut" || echo kill) at $point${last_exec:+ ($last_exec)}: $outcome (${cmd[*]}; $((SECONDS - t0)) s, setup $((t0 - t_start)) s)"
if [ "$outcome" != killed ] && [ "$outcome" != "completed 0" ]; then
  fail "the command failed without a kill"
  cat "$ctl/out" "$ctl/err"
fi
if [ "$power" = 1 ]; then
  # A run that ended by itself loses the power right after it.
  [ -e "$ctl/cut" ] || power_cut
  exit 0
fi
finish_iteration
[ "$fails" -eq 0 ] || { dump_state; exit 1; }
