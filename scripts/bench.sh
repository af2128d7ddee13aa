#!/usr/bin/env bash
# Runs every benchmark and prints one table. Each row times the project and a peer doing the same
# work, as whole processes in alternating pairs (project then peer, peer then project, ...), and
# shows the median time of each, the median of the per-pair ratios (project / peer), their
# interquartile range and the load average when the row ended. Run as root, on demand (never in
# CI):
#
#   scripts/bench.sh [--quick] [--large] [--pairs N] [--rows "GROUP..."] [--bin-dir DIR]
#
#   --quick      few pairs and small sizes: the whole table in a few minutes
#   --large      also deploy 200,000 modified files (long)
#   --pairs N    pairs per row (default 7, 3 with --quick)
#   --rows LIST  only these groups: startup status deploy snapshot gc merger debtree exportfile
#   --bin-dir    a build tree to use as it is (default: build/bench, built RelWithDebInfo)
#
# The rows that need an installation run in throwaway booted installations (tests/sandbox); the
# merger and the package filesystem run in a private mount namespace on a tmpfs of their own.
# Nothing of the host changes.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
large=0
pairs=""
rows="startup status deploy snapshot gc merger debtree exportfile"
bin_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --large) large=1; shift ;;
    --pairs) pairs=${2:?}; shift 2 ;;
    --rows) rows=${2:?}; shift 2 ;;
    --bin-dir) bin_dir=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "bench.sh: needs root (mount namespaces, tmpfs, FUSE)" >&2; exit 2; }
[ -n "$pairs" ] || pairs=$([ "$quick" = 1 ] && echo 3 || echo 7)
[[ $pairs =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --pairs wants a positive number" >&2; exit 2; }
for g in $rows; do
  case $g in startup|status|deploy|snapshot|gc|merger|debtree|exportfile) ;; *) echo "bench.sh: unknown group $g" >&2; exit 2 ;; esac
done
wants() { [[ " $rows " == *" $1 "* ]]; }

if [ -z "$bin_dir" ]; then
  bin_dir=build/bench
  mkdir -p "$bin_dir"
  if ! { cmake -S . -B "$bin_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$bin_dir" -j "$(nproc)" --target vantrel vt_overlay_merge_bench vt_overlay_merge_step \
      vt_debtree_read_bench vt_exportfile_bench; } >"$bin_dir/bench-build.log" 2>&1; then
    tail -n 40 "$bin_dir/bench-build.log" >&2
    echo "bench.sh: the build failed; the whole log is $bin_dir/bench-build.log" >&2
    exit 1
  fi
fi
bin_dir=$(cd "$bin_dir" && pwd)
[ -x "$bin_dir/cmd/vantrel/vantrel" ] || { echo "bench.sh: $bin_dir/cmd/vantrel/vantrel is not built" >&2; exit 2; }

if [ "$quick" = 1 ]; then
  sizes="200 2000"
  snap_files=2000
  repeat=10
  merge_args=(--entries 20000 --large-files 1 --large-mb 16)
  debtree_args=(--files 200 --mb 10)
  exportfile_args=(--files 2000 --mb 64)
else
  sizes="2000 20000"
  snap_files=20000
  repeat=20
  merge_args=()
  debtree_args=()
  exportfile_args=()
fi
[ "$large" = 0 ] || sizes="$sizes 200000"

log=$bin_dir/bench.log
: >"$log"
out=$bin_dir/bench-rows.tsv
: >"$out"
script=$bin_dir/bench-inside.sh

cat tests/bench/pairs.sh tests/bench/inside.sh >"$script"

# sandbox GROUPS DEPLOYMENTS: the installation rows of GROUPS in a fresh installation.
sandbox() {
  local groups=$1 n=$2
  [ -n "$groups" ] || return 0
  bash tests/sandbox/sandbox.sh --bin-dir "$bin_dir" --deployments "$n" \
    --env "BENCH_ROWS=$groups" --env "BENCH_PAIRS=$pairs" --env "BENCH_SIZES=$sizes" \
    --env "BENCH_SNAP_FILES=$snap_files" --env "BENCH_REPEAT=$repeat" --script "$script" 2>>"$log" |
    tee -a "$log" | grep '^ROW' >>"$out" || { echo "bench.sh: the rows of \"$groups\" failed; see $log" >&2; return 1; }
}
# program ARGS...: a benchmark program of the build; its rows get SIZE from the caller.
program() {
  local size=$1 work=$2
  shift 2
  VT_BENCH_ROWS=1 "$@" --runs "$pairs" 2>>"$log" | tee -a "$log" | grep '^ROW' |
    awk -F'\t' -v OFS='\t' -v s="$size" -v w="$work" '{ $2 = w " " $2; print $1, $2, s, $3, $4, $5, $6, $7, $8, $9, $10, $11 }' >>"$out" ||
    { echo "bench.sh: $1 failed; see $log" >&2; return 1; }
}

status=0
one=""
for g in startup status deploy snapshot; do wants "$g" && one="$one $g"; done
sandbox "${one# }" 1 || status=1
nine=""
for g in status gc; do wants "$g" && nine="$nine $g"; done
sandbox "${nine# }" 9 || status=1
if wants merger; then
  program "$([ "$quick" = 1 ] && echo "20,000 entries; 16 MB" || echo "100,000 entries; 4x64 MB")" merger \
    "$bin_dir/internal/overlay/vt_overlay_merge_bench" "${merge_args[@]}" || status=1
fi
if wants debtree; then
  program "$([ "$quick" = 1 ] && echo "10 MB, 200 files" || echo "100 MB, 2,000 files")" "package filesystem" \
    "$bin_dir/pkg/debtree/vt_debtree_read_bench" "${debtree_args[@]}" || status=1
fi
if wants exportfile; then
  program "$([ "$quick" = 1 ] && echo "2,000 files, 64 MB" || echo "50,000 files, 1 GB")" "export file" \
    "$bin_dir/internal/subcmd/snapshot/exportfile/vt_exportfile_bench" "${exportfile_args[@]}" || status=1
fi

awk -F'\t' '
  BEGIN { printf "%-42s %-34s %-16s %-28s %10s %10s %6s %-13s %5s\n", "work", "size", "project", "peer",
            "project s", "peer s", "ratio", "IQR", "load" }
  { printf "%-42s %-34s %-16s %-28s %10.4f %10.4f %6.2f %5.2f-%-7.2f %5.1f\n", $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 }
' "$out"
echo "pairs per row: $pairs; the whole output is in $log"
exit "$status"
