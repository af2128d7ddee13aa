#!/bin/bash
# How long `vantrel admin deploy` takes for a booted installation with 20,000 modified files in
# its modification layers, against the floor of the same work done by hand on the same
# installation (tests/sandbox) in the same run: `ostree checkout -H` of the booted data commit,
# `cp -al` of the lower and upper layers over it, `ostree commit` of the result and
# `ostree checkout -H` of the new commit as the new deployment. A second, fair floor adds by
# hand what a deploy must do beyond that: the live upper layer copied rather than hard-linked
# (its files change under the running system, and the commit consumes what it is given), the
# new system deployment checked out, the new /etc copied off the repository's files, the
# kernel set committed into the boot repository and checked out, the boot menu generated and
# the unreachable objects pruned. The three are run alternately, after one warm-up each (the
# deploy's warm-up merges the lower layer once for the boot); the medians and the ratios to
# both floors are printed. Run as root, on demand:
#
#   internal/subcmd/admin/bench/deploy_bench.sh [--bin-dir DIR] [--runs N] [--files N]
#
# DIR is a build tree (default build/run, the optimised build of scripts/run.sh); N the runs of
# each (default 5) and the modified files (default 20000).
set -euo pipefail
cd "$(dirname "$0")/../../../.."
bin_dir=build/run
runs=5
files=20000
while [ $# -gt 0 ]; do
  case $1 in
    --bin-dir) bin_dir=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a positive number" >&2; exit 2; }
[[ $files =~ ^[1-9][0-9]*$ ]] || { echo "--files wants a positive number" >&2; exit 2; }
[ -x "$bin_dir/cmd/vantrel/vantrel" ] || { echo "$bin_dir/cmd/vantrel/vantrel is not built" >&2; exit 2; }

inside=$(mktemp)
trap 'rm -f "$inside"' EXIT
cat >"$inside" <<'INSIDE'
set -euo pipefail
data=/persistent/ostree/data
ovl=/persistent/overlay/data
repo=/persistent/ostree/repo
now() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }   # microseconds
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

booted=$SANDBOX_BOOTED
commit=${booted%.*}
upper=$(sed -n 's/^upper=//p' "$data/$booted/config")

# The modified files: a quarter in the lower layer (the deployment's own *-upper directories),
# the rest written through the live overlays into the upper layer; a tenth of those replace
# files of the lower layer.
lower_n=$((FILES / 4))
upper_n=$((FILES - lower_n))
awk -v n="$lower_n" -v d="$ovl/$booted/usr-upper/share/bench-lower" 'BEGIN {
  for (i = 0; i < n; i++) { dir = sprintf("%s/d%03d", d, i % 100); if (i < 100) system("mkdir -p " dir);
    f = sprintf("%s/f%05d", dir, i); printf "lower %d\n", i > f; close(f) } }'
mkdir -p /etc/bench
awk -v n="$upper_n" 'BEGIN {
  for (i = 0; i < n; i++) {
    if (i % 10 == 0) { j = int(i / 10); f = sprintf("/usr/share/bench-lower/d%03d/f%05d", j % 100, j) }
    else if (i % 4 == 0) f = sprintf("/etc/bench/f%05d", i);
    else { dir = sprintf("/usr/share/bench-upper/d%03d", i % 100); if (i < 400) system("mkdir -p " dir);
      f = sprintf("%s/f%05d", dir, i) }
    printf "upper %d\n", i > f; close(f) } }'
echo "modified files: $(find "$ovl/$booted" "$ovl/layer-$upper" -type f | wc -l) in the layers"

floor() {
  local w=$data/tmp-bench
  rm -rf "$w"
  mkdir -p "$w"
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "$commit" "$w/checkout"
  local part
  for part in etc usr; do
    cp -alf "$ovl/$booted/$part-upper/." "$w/checkout/$part/"
    cp -alf "$ovl/layer-$upper/$part/." "$w/checkout/$part/"
  done
  local new
  new=$(ostree commit --repo="$repo" --subject="by hand" --orphan --link-checkout-speedup --consume \
    --parent=none --add-metadata-string=orvane.format=1 "$w/checkout")
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "$new" "$w/deploy"
}
fair_floor() {
  local w=$data/tmp-bench-fair
  rm -rf "$w"
  mkdir -p "$w"
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "$commit" "$w/checkout"
  local part
  for part in etc usr; do
    cp -alf "$ovl/$booted/$part-upper/." "$w/checkout/$part/"
    cp -af "$ovl/layer-$upper/$part/." "$w/checkout/$part/"
  done
  local new
  new=$(ostree commit --repo="$repo" --subject="by hand" --orphan --link-checkout-speedup --consume \
    --parent=none --add-metadata-string=orvane.format=1 "$w/checkout")
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "$new" "$w/deploy"
  ostree checkout --repo=/sysroot/ostree/repo -H "$sys_commit" "$w/sys"
  mv "$w/deploy/etc" "$w/etc.bak"
  cp -a "$w/etc.bak" "$w/deploy/etc"
  rm -rf "$w/etc.bak"
  local kernels
  kernels=$(ostree commit --repo=/boot/immutable/repo --orphan --parent=none --tree=dir="$w/deploy/boot")
  ostree checkout --repo=/boot/immutable/repo -H "$kernels" "$w/boot"
  grub-mkconfig -o "$w/grub.cfg" >/dev/null 2>&1
  ostree prune --repo=/boot/immutable/repo --refs-only >/dev/null &
  ostree prune --repo=/sysroot/ostree/repo --refs-only >/dev/null &
  ostree prune --repo="$repo" --refs-only >/dev/null
  wait
}
deploy() { vantrel admin deploy >/dev/null; }
sys_commit=$(sed -n '1s/\..*//p' "$data/$booted/checkout/usr/share/vantrel/state/ostree-parent")

deploy
floor
rm -rf "$data/tmp-bench"
fair_floor
rm -rf "$data/tmp-bench-fair"
a=() b=() c=()
for ((i = 0; i < RUNS; i++)); do
  t0=$(now); deploy; t1=$(now)
  floor; t2=$(now)
  rm -rf "$data/tmp-bench"
  t3=$(now); fair_floor; t4=$(now)
  rm -rf "$data/tmp-bench-fair"
  a+=($((t1 - t0)))
  b+=($((t2 - t1)))
  c+=($((t4 - t3)))
done
ma=$(printf '%s\n' "${a[@]}" | median)
mb=$(printf '%s\n' "${b[@]}" | median)
mc=$(printf '%s\n' "${c[@]}" | median)
echo "deploy runs (ms):     $(printf '%s\n' "${a[@]}" | awk '{printf "%d ", $1 / 1000}')"
echo "floor runs (ms):      $(printf '%s\n' "${b[@]}" | awk '{printf "%d ", $1 / 1000}')"
echo "fair floor runs (ms): $(printf '%s\n' "${c[@]}" | awk '{printf "%d ", $1 / 1000}')"
awk -v a="$ma" -v b="$mb" -v c="$mc" -v r="$RUNS" -v n="$FILES" 'BEGIN {
  printf "%d modified files  vantrel admin deploy %8.1f ms  floor %8.1f ms  ratio %5.2f  fair floor %8.1f ms  ratio %5.2f  (median of %d)\n", n, a / 1000, b / 1000, a / b, c / 1000, a / c, r }'
INSIDE
bash tests/sandbox/sandbox.sh --bin-dir "$bin_dir" --env "RUNS=$runs" --env "FILES=$files" --script "$inside"
