#!/bin/bash
# The long form of the crash test: for every row, sandboxes of --per-sandbox iterations each
# (crash_test.sh ROW K SEED, seeds following each other) until --iterations kill points of the
# row have killed the command (a point that falls after the command's end counts apart); at most
# --jobs sandboxes at once, under nice, the row furthest behind starting next, and none more for
# a row once one of its sandboxes failed. Each sandbox's first kill points are scaled by the
# newest calibration that an earlier sandbox of the row printed. Prints every sandbox, each
# failure with the command that replays it, and the counts per row at the end. With --until
# TIME (anything `date -d` reads) no sandbox starts after TIME; the running ones finish.
#   crash_long.sh [--iterations N] [--per-sandbox K] [--jobs J] [--seed S] [--rows "ROW..."]
#                 [--log-dir DIR] [--until TIME]
# Needs VT_BUILD_DIR (a build tree with vantrel); the optimised build runs the most points.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
iterations=500 per_sandbox=10 jobs=2 seed=${VT_CRASH_SEED:-$(date +%s)}
rows="deploy backup backup-stale undeploy rollback promote finalize refresh full-merge snapshot-create snapshot-rollback snapshot-rollback-others"
rows+=" snapshot-import snapshot-delete exec"
rows+=" upgrade upgrade-download remotes clean"
log_dir="" until=""
while [ $# -gt 0 ]; do
  case $1 in
    --iterations) iterations=${2:?}; shift 2 ;;
    --per-sandbox) per_sandbox=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    --rows) rows=${2:?}; shift 2 ;;
    --log-dir) log_dir=${2:?}; shift 2 ;;
    --until) until=$(date -d "${2:?}" +%s) || exit 2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "crash_long.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
for n in "$iterations" "$per_sandbox" "$jobs" "$seed"; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -gt 0 ] || { echo "crash_long.sh: $n is not a positive number" >&2; exit 2; }
done
: "${VT_BUILD_DIR:?VT_BUILD_DIR must name the build tree}"
export VT_SOURCE_DIR=${VT_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
if [ -z "$log_dir" ]; then log_dir=$(mktemp -d "${TMPDIR:-/tmp}/vt-crash-long.XXXXXX"); fi
mkdir -p "$log_dir"
echo "seed $seed, $iterations kill points per row, logs in $log_dir"

# killed ROW: the kill points of the row that killed the command, in the logs so far.
killed() {
  cat "$log_dir/$1"-[0-9]*.log 2>/dev/null | grep -c "^crash $1 seed .*: killed (" || true
}
# calibration ROW: the newest calibration a sandbox of the row printed (finished sandboxes).
calibration() {
  local f c=""
  for f in $(ls -t "$log_dir/$1"-[0-9]*.done 2>/dev/null); do
    c=$(grep -ho 'calibration: [0-9]* [0-9]* [0-9]*' "${f%.done}.log" | tail -n1 | cut -d' ' -f2-)
    [ -z "$c" ] || break
  done
  echo "$c"
}

run_one() {
  local row=$1 k=$2 s=$3 calib=$4
  local log=$log_dir/$row-$s.log
  if VT_CRASH_CALIB=$calib nice -n 10 bash "$here/crash_test.sh" "$row" "$k" "$s" >"$log" 2>&1; then
    echo "ok   $row seed $s: $k kill point(s), $(grep -c "^crash $row seed .*: killed (" "$log" || true) killed"
  else
    echo "FAIL $row seed $s (log $log; replay: ${calib:+VT_CRASH_CALIB='$calib' }crash_test.sh $row $k $s)"
    grep -m5 '^FAIL crash' "$log" || true
  fi
  : >"${log%.log}.done"
}

declare -A next_seed running_k
for row in $rows; do next_seed[$row]=$seed running_k[$row]=0; done
running=0
declare -A pid_row pid_k
while :; do
  stop=0
  [ -z "$until" ] || [ "$(date +%s)" -lt "$until" ] || stop=1
  # The row furthest behind, counting what its running sandboxes will add at most.
  pick="" pick_n=0
  if [ "$stop" = 0 ] && [ "$running" -lt "$jobs" ]; then
    for row in $rows; do
      # A row with a failed sandbox stops there: its log holds the replay.
      ! grep -lqs '^FAIL' "$log_dir/$row"-[0-9]*.log || continue
      n=$(killed "$row")
      [ "$n" -lt "$iterations" ] || continue
      n=$((n + running_k[$row]))
      [ "$n" -lt "$iterations" ] || continue
      if [ -z "$pick" ] || [ "$n" -lt "$pick_n" ]; then pick=$row pick_n=$n; fi
    done
  fi
  if [ -n "$pick" ]; then
    k=$per_sandbox s=${next_seed[$pick]}
    next_seed[$pick]=$((s + k))
    run_one "$pick" "$k" "$s" "$(calibration "$pick")" &
    pid_row[$!]=$pick pid_k[$!]=$k
    running_k[$pick]=$((running_k[$pick] + k))
    running=$((running + 1))
    continue
  fi
  [ "$running" -gt 0 ] || break
  [ "$stop" = 0 ] || [ -n "${announced:-}" ] || { echo "--until reached: no more sandboxes start"; announced=1; }
  wait -n -p done_pid || true
  if [ -n "${done_pid:-}" ] && [ -n "${pid_row[$done_pid]:-}" ]; then
    r=${pid_row[$done_pid]}
    running_k[$r]=$((running_k[$r] - pid_k[$done_pid]))
    unset "pid_row[$done_pid]" "pid_k[$done_pid]"
    running=$((running - 1))
  fi
  done_pid=""
done

echo "--- kill points per row (killed / completed / failed runs; killed at a delay, an outside program, a progress line)"
for row in $rows; do
  cat "$log_dir/$row"-[0-9]*.log 2>/dev/null >"$log_dir/all-$row" || true
  printf '%-25s %4d killed %4d completed %3d failed sandboxes (%d delay, %d program, %d progress)\n' "$row" \
    "$(grep -c "^crash $row seed .*: killed (" "$log_dir/all-$row" || true)" \
    "$(grep -c "^crash $row seed .*: completed " "$log_dir/all-$row" || true)" \
    "$(grep -l '^FAIL' "$log_dir/$row"-[0-9]*.log 2>/dev/null | wc -l)" \
    "$(grep -c "^crash $row seed .* at time:.*: killed (" "$log_dir/all-$row" || true)" \
    "$(grep -c "^crash $row seed .* at exec:.*: killed (" "$log_dir/all-$row" || true)" \
    "$(grep -c "^crash $row seed .* at progress:.*: killed (" "$log_dir/all-$row" || true)"
  rm -f "$log_dir/all-$row"
done
! grep -lq '^FAIL' "$log_dir"/*.log 2>/dev/null
