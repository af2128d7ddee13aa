#!/bin/bash
# The long form of the crash test: for every row, sandboxes of --per-sandbox iterations each
# (crash_test.sh ROW K SEED, seeds following each other) until --iterations kill points of the
# row have run; at most --jobs sandboxes at once, under nice. Prints every kill point, each
# failure with the command that replays it, and the counts per row at the end. With --until
# TIME (anything `date -d` reads) no sandbox starts after TIME; the running ones finish.
#   crash_long.sh [--iterations N] [--per-sandbox K] [--jobs J] [--seed S] [--rows "ROW..."]
#                 [--log-dir DIR] [--until TIME]
# Needs VT_BUILD_DIR (a build tree with vantrel); the optimised build runs the most points.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
iterations=500 per_sandbox=10 jobs=2 seed=${VT_CRASH_SEED:-$(date +%s)}
rows="deploy backup backup-stale undeploy rollback promote finalize refresh full-merge snapshot-create snapshot-rollback snapshot-rollback-others"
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
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "crash_long.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
: "${VT_BUILD_DIR:?VT_BUILD_DIR must name the build tree}"
export VT_SOURCE_DIR=${VT_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
if [ -z "$log_dir" ]; then log_dir=$(mktemp -d "${TMPDIR:-/tmp}/vt-crash-long.XXXXXX"); fi
mkdir -p "$log_dir"
echo "seed $seed, $iterations kill points per row, logs in $log_dir"

# The work: one line per sandbox, "ROW K SEED", the rows taking turns so that each gets its
# share when the run is stopped early.
queue=()
declare -A done_n next_seed
for row in $rows; do done_n[$row]=0 next_seed[$row]=$seed; done
more=1
while [ "$more" = 1 ]; do
  more=0
  for row in $rows; do
    n=${done_n[$row]}
    [ "$n" -lt "$iterations" ] || continue
    k=$((iterations - n < per_sandbox ? iterations - n : per_sandbox))
    queue+=("$row $k ${next_seed[$row]}")
    done_n[$row]=$((n + k)) next_seed[$row]=$((next_seed[$row] + k))
    more=1
  done
done

running=0
run_one() {
  local row=$1 k=$2 s=$3
  local log=$log_dir/$row-$s.log
  if nice -n 10 bash "$here/crash_test.sh" "$row" "$k" "$s" >"$log" 2>&1; then
    echo "ok   $row seed $s: $k kill point(s)"
  else
    echo "FAIL $row seed $s (log $log; replay: crash_test.sh $row $k $s)"
    grep -m5 '^FAIL crash' "$log" || true
  fi
}
for item in "${queue[@]}"; do
  if [ -n "$until" ] && [ "$(date +%s)" -ge "$until" ]; then
    echo "--until reached: no more sandboxes start"
    break
  fi
  # shellcheck disable=SC2086
  run_one $item &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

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
