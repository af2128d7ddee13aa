#!/bin/bash
# How long `vantrel --json admin status` takes against the floor a user would compare it with:
# `cat` of the status list plus `findmnt -n -o OPTIONS /usr`, run as one shell command, on the
# same throwaway installation (tests/sandbox) in the same run, with 5 and with 50 deployments.
# The two are run alternately; the medians and their ratio are printed. Run as root, on demand:
#
#   internal/subcmd/admin/bench/status_bench.sh [--bin-dir DIR] [--runs N]
#
# DIR is a build tree (default build/run, the optimised build of scripts/run.sh); N the runs of
# each command per size (default 31).
set -euo pipefail
cd "$(dirname "$0")/../../../.."
bin_dir=build/run
runs=31
while [ $# -gt 0 ]; do
  case $1 in
    --bin-dir) bin_dir=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a positive number" >&2; exit 2; }
[ -x "$bin_dir/cmd/vantrel/vantrel" ] || { echo "$bin_dir/cmd/vantrel/vantrel is not built" >&2; exit 2; }

inside=$(mktemp)
trap 'rm -f "$inside"' EXIT
cat >"$inside" <<'INSIDE'
set -euo pipefail
data=/persistent/ostree/data
list=$data/status.list
now() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }   # microseconds
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {  # measure LABEL: both commands alternately, RUNS times each, after one warm-up
  vantrel --json admin status >/dev/null
  sh -c "cat $list; findmnt -n -o OPTIONS /usr" >/dev/null
  local i t0 t1 t2 a=() b=()
  for ((i = 0; i < RUNS; i++)); do
    t0=$(now)
    vantrel --json admin status >/dev/null
    t1=$(now)
    sh -c "cat $list; findmnt -n -o OPTIONS /usr" >/dev/null
    t2=$(now)
    a+=($((t1 - t0)))
    b+=($((t2 - t1)))
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  local n
  n=$(vantrel --json admin status | grep -o '"CommitIDIdx"' | wc -l)
  awk -v l="$1" -v n="$n" -v a="$ma" -v b="$mb" -v r="$RUNS" 'BEGIN {
    printf "%-16s %4d listed  vantrel %8.2f ms  floor %8.2f ms  ratio %5.2f  (median of %d)\n", l, n, a / 1000, b / 1000, a / b, r }'
}

measure "5 deployments"
# 45 more: each a data deployment as status reads it (checkout with its ostree-parent file,
# configuration), on the system deployment of an existing one.
first=$(head -n1 "$list")
sysid=$(cat "$data/$first/checkout/usr/share/vantrel/state/ostree-parent")
for ((i = 0; i < 45; i++)); do
  id=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n').0
  mkdir -p "$data/$id/checkout/usr/share/vantrel/state"
  echo "$sysid" >"$data/$id/checkout/usr/share/vantrel/state/ostree-parent"
  cp "$data/$first/config" "$data/$id/config"
  echo "$id" >>"$list"
done
measure "50 deployments"
INSIDE
bash tests/sandbox/sandbox.sh --bin-dir "$bin_dir" --deployments 5 --env "RUNS=$runs" --script "$inside"
