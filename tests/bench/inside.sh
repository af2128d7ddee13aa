# The rows of scripts/bench.sh that need a booted installation, run inside tests/sandbox after
# tests/bench/pairs.sh. BENCH_ROWS says which groups run ("startup status deploy snapshot" in a
# sandbox of one deployment, "status gc" in one of nine), BENCH_SIZES the deploy sizes,
# BENCH_SNAP_FILES the files of each snapshot's tree, BENCH_REPEAT the starts in one timed
# start-up or status run (a single start is too short for the clock and the shell).
set -euo pipefail
data=/persistent/ostree/data
ovl=/persistent/overlay/data
repo=/persistent/ostree/repo
sysrepo=/sysroot/ostree/repo
bootrepo=/boot/immutable/repo
list=$data/status.list
scratch=/var/tmp/bench
mkdir -p "$scratch"
booted=$SANDBOX_BOOTED
upper=$(sed -n 's/^upper=//p' "$data/$booted/config")
K=${BENCH_REPEAT:-20}

wants() { [[ " $BENCH_ROWS " == *" $1 "* ]]; }

# ---- start-up and admin status -------------------------------------------------------------
help_project() { local j; for ((j = 0; j < K; j++)); do vantrel --help; done; }
findmnt_peer() { local j; for ((j = 0; j < K; j++)); do findmnt -n -o OPTIONS /usr; done; }
true_peer() { local j; for ((j = 0; j < K; j++)); do /bin/true; done; }
status_project() { local j; for ((j = 0; j < K; j++)); do vantrel --json admin status; done; }
status_peer() { local j; for ((j = 0; j < K; j++)); do sh -c "cat $list; findmnt -n -o OPTIONS /usr"; done; }

if wants startup; then
  bench_pair start-up "$K starts" "vantrel --help" "findmnt" bench_nothing help_project findmnt_peer
  bench_pair start-up "$K starts" "vantrel --help" "/bin/true" bench_nothing help_project true_peer
fi
if wants status; then
  vantrel --json admin status >/dev/null
  bench_pair "admin status --json" "$(wc -l <"$list") deployment(s), $K runs" "vantrel" "cat; findmnt" \
    bench_nothing status_project status_peer
fi

# ---- the modified files --------------------------------------------------------------------
# N modified files with content new on every call (so that no run commits what an earlier one
# committed): a quarter in the lower layer (the booted deployment's own *-upper directories),
# the rest written through the live overlays into the upper layer, a tenth of those replacing
# files of the lower layer.
generation=0
bench_lower=$ovl/$booted/usr-upper/share/bench-lower
modify() {
  local n=$1 lower_n=$(($1 / 4))
  generation=$((generation + 1))
  # The mounted /usr overlay keeps the lower directories it has looked up: one replaced under
  # it shows nothing the old one lacked, and a directory it never saw in there is missing from
  # /usr. So the lower layer's hundred directories are made once, before the overlay sees them,
  # and stay. Its files are the repository's objects once a deploy has taken them in: new files
  # take their place, never a write into them.
  if [ ! -d "$bench_lower" ]; then
    mkdir -p "$bench_lower"
    (cd "$bench_lower" && mkdir $(seq -f 'd%03g' 0 99))
  fi
  find "$bench_lower" -type f -delete
  awk -v n="$lower_n" -v g="$generation" -v d="$bench_lower" 'BEGIN {
    for (i = 0; i < n; i++) { f = sprintf("%s/d%03d/f%06d", d, i % 100, i); printf "lower %d %d\n", g, i > f; close(f) } }'
  mkdir -p /etc/bench
  awk -v n="$((n - lower_n))" -v g="$generation" 'BEGIN {
    for (i = 0; i < n; i++) {
      if (i % 10 == 0) { j = int(i / 10); f = sprintf("/usr/share/bench-lower/d%03d/f%06d", j % 100, j) }
      else if (i % 4 == 0) f = sprintf("/etc/bench/f%06d", i);
      else { dir = sprintf("/usr/share/bench-upper/d%03d", i % 100); if (i < 400) system("mkdir -p " dir);
        f = sprintf("%s/f%06d", dir, i) }
      printf "upper %d %d\n", g, i > f; close(f) } }'
}

# The tree of the booted system with its layers, as a deploy or a snapshot commits it, built and
# committed by hand: the booted data commit checked out with hard links, the lower layer linked
# in, the live upper layer copied (its files change under the running system, and the commit
# consumes what it is given), one `ostree commit --consume`. Prints the commit.
commit_by_hand() {
  local w=$1 part
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "${booted%.*}" "$w/tree"
  for part in etc usr; do
    cp -alf "$ovl/$booted/$part-upper/." "$w/tree/$part/"
    cp -af "$ovl/layer-$upper/$part/." "$w/tree/$part/"
  done
  ostree commit --repo="$repo" --subject="by hand" --orphan --link-checkout-speedup --consume \
    --parent=none --add-metadata-string=orvane.format=1 "$w/tree"
}
# The deployment of a commit by hand: `ostree checkout -H`, then /etc replaced by a copy of its
# own, as a deploy does it (the hard-linked tree moved aside, copied back, removed).
checkout_by_hand() {
  local w=$1 commit=$2
  ostree checkout --repo="$repo" -H --process-passthrough-whiteouts "$commit" "$w/deploy"
  mv "$w/deploy/etc" "$w/etc.bak"
  cp -a "$w/etc.bak" "$w/deploy/etc"
  rm -rf "$w/etc.bak"
}

# ---- deploy --------------------------------------------------------------------------------
deploy_files=0
deploy_prepare() {
  rm -rf "$scratch/deploy"
  mkdir -p "$scratch/deploy"
  modify "$deploy_files"
}
deploy_project() { vantrel admin deploy; }
deploy_peer() {
  local w=$scratch/deploy new
  new=$(commit_by_hand "$w")
  checkout_by_hand "$w" "$new"
}
deploy_rows() {  # deploy_rows LABEL-SUFFIX SIZE...
  local suffix=$1 n
  shift
  for n in "$@"; do
    deploy_files=$n
    bench_pair "admin deploy$suffix" "$(printf "%'d" "$n") modified files" "vantrel" "commit+checkout+etc" \
      deploy_prepare deploy_project deploy_peer
  done
  rm -rf "$scratch/deploy"
}

# ---- snapshots -----------------------------------------------------------------------------
snapshot_ids() { vantrel --json snapshot list | grep -o '"id": *"[0-9a-f]*"' | grep -o '[0-9a-f]*"$' | tr -d '"' || true; }
kept_snapshots=""
# Removes the snapshots made by the runs (untimed), so that every run finds the same ones.
drop_new_snapshots() {
  local id
  for id in $(snapshot_ids); do
    [[ " $kept_snapshots " == *" $id "* ]] || vantrel snapshot delete "$id" >/dev/null
  done
}
snap_files=${BENCH_SNAP_FILES:-2000}
snapshot_prepare() {
  drop_new_snapshots
  rm -rf "$scratch/snap"
  mkdir -p "$scratch/snap"
  modify "$snap_files"
}
snapshot_project() { vantrel snapshot create bench "benchmark snapshot"; }
snapshot_peer() {
  local new
  new=$(commit_by_hand "$scratch/snap")
  ostree refs --repo="$repo" --create="bench/snapshot" "$new"
  ostree refs --repo="$sysrepo" --create="bench/snapshot" "$sys_commit"
  ostree refs --repo="$repo" --delete "bench/snapshot"
  ostree refs --repo="$sysrepo" --delete "bench/snapshot"
}
aes_key=$(printf '%064d' 7)
aes_iv=$(printf '%032d' 9)
sys_commit=$(sed -n '1s/\..*//p' "$data/$booted/checkout/usr/share/vantrel/state/ostree-parent")

export_prepare() {
  snapshot_prepare
  rm -f "$scratch/export.file"
}
export_project() { vantrel snapshot create --file "$scratch/export.file"; }
# The same snapshot by hand, both trees checked out and written as one tar stream through
# zstd -T0 (and, when the project's file is encrypted, openssl enc with an HMAC of the file).
export_peer() {
  local w=$scratch/snap new
  new=$(commit_by_hand "$w")
  ostree checkout --repo="$sysrepo" -H "$sys_commit" "$w/sys"
  ostree checkout --repo="$repo" -H "$new" "$w/data"
  if [ "$encrypted" = 1 ]; then
    tar -C "$w" -cf - sys data | zstd -T0 -q |
      openssl enc -aes-256-ctr -K "$aes_key" -iv "$aes_iv" -out "$scratch/export.file"
    openssl dgst -sha256 -hmac bench "$scratch/export.file"
  else
    tar -C "$w" -cf - sys data | zstd -T0 -q -o "$scratch/export.file"
  fi
}

import_prepare() {
  rm -rf "$scratch/import"
  mkdir -p "$scratch/import"
}
import_project() { vantrel snapshot rollback --file "$scratch/import.file"; }
# The reverse by hand: (the HMAC checked and the cipher undone,) zstd -d | tar -x, each tree
# committed with --consume into its repository, the data tree deployed as above.
import_peer() {
  local w=$scratch/import new
  if [ "$encrypted" = 1 ]; then
    openssl dgst -sha256 -hmac bench "$scratch/import.peer"
    openssl enc -d -aes-256-ctr -K "$aes_key" -iv "$aes_iv" -in "$scratch/import.peer" | zstd -d -q | tar -C "$w" -xf -
  else
    zstd -d -q -c "$scratch/import.peer" | tar -C "$w" -xf -
  fi
  ostree commit --repo="$sysrepo" --orphan --consume --link-checkout-speedup --parent=none "$w/sys" >/dev/null
  new=$(ostree commit --repo="$repo" --orphan --consume --link-checkout-speedup --parent=none \
    --add-metadata-string=orvane.format=1 "$w/data")
  checkout_by_hand "$w" "$new"
}

snapshot_rows() {  # snapshot_rows LABEL-SUFFIX
  local suffix=$1 size
  size="$(printf "%'d" "$snap_files") modified files"
  bench_pair "snapshot create$suffix" "$size" "vantrel" "commit by hand" snapshot_prepare snapshot_project snapshot_peer
  # One export by each, untimed, to learn the file's kind and to have files to import.
  export_prepare project
  export_project >/dev/null
  encrypted=1
  [ "$(od -An -N4 -tx1 "$scratch/export.file" | tr -d ' ')" = 28b52ffd ] && encrypted=0
  cp "$scratch/export.file" "$scratch/import.file"
  export_prepare peer
  export_peer >/dev/null
  cp "$scratch/export.file" "$scratch/import.peer"
  local kind=zstd
  [ "$encrypted" = 0 ] || kind="zstd+openssl+hmac"
  bench_pair "export (snapshot create --file)$suffix" "$size" "vantrel" "commit+tar|$kind" \
    export_prepare export_project export_peer
  drop_new_snapshots
  bench_pair "import (snapshot rollback --file)$suffix" "$size" "vantrel" "$kind|tar -x+commits+checkout" \
    import_prepare import_project import_peer
  drop_new_snapshots
  rm -rf "$scratch/snap" "$scratch/import" "$scratch/export.file"
}

# Eight snapshots of distinct trees, kept for the rows that follow.
make_eight_snapshots() {
  local i
  for ((i = 0; i < 8; i++)); do
    modify "$snap_files"
    vantrel snapshot create "kept$i" "kept snapshot" >/dev/null
  done
  kept_snapshots=$(snapshot_ids | tr '\n' ' ')
}

prune_project() { ostree prune --repo="$repo" --refs-only; ostree prune --repo="$sysrepo" --refs-only; }

if wants deploy; then
  read -ra sizes <<<"$BENCH_SIZES"
  deploy_rows "" "${sizes[@]}"
fi
if wants snapshot; then
  # A snapshot backs up the extra paths listed there; an empty list is what a plain machine has.
  mkdir -p /etc/vantrel/extra-backup.conf.d
  snapshot_rows ""
  make_eight_snapshots
  # The snapshots leave $snap_files modified files in the live layers: the deploy with them is
  # measured at that size, against the row of the same size without them.
  deploy_rows ", 8 snapshots" "$snap_files"
  snapshot_rows ", 8 snapshots"
  # What the goal allows on top: one `ostree prune --refs-only` of each repository.
  bench_pair "prune --refs-only, 8 snapshots" "data and system repositories" "ostree prune x2" "nothing" \
    bench_nothing prune_project bench_nothing
fi

# ---- garbage collection --------------------------------------------------------------------
# `admin undeploy` of the oldest deployment against `rm -rf` of exactly what it removes plus
# `ostree prune --refs-only` of each of the three repositories. Before each run the removed
# trees, the repositories, the status list and the menu are put back from a copy.
gc_save=$scratch/gc-save
gc_restore() {
  local t
  for t in "${gc_tops[@]}"; do
    rm -rf "$t"
    cp -a "$gc_save$t" "$(dirname "$t")/"
  done
  for t in "$repo" "$sysrepo" "$bootrepo"; do
    rm -rf "$t"
    cp -a "$gc_save$t" "$(dirname "$t")/"
  done
  cp -a "$gc_save$list" "$list"
  cp -a "$gc_save/boot/grub/grub.cfg" /boot/grub/grub.cfg
}
gc_listing() { find /persistent /sysroot/ostree/deploy /boot/immutable -path "$repo" -prune -o -path "$sysrepo" -prune \
  -o -path "$bootrepo" -prune -o -print | sort; }
gc_project() { vantrel admin undeploy "$gc_victim"; }
gc_peer() {
  rm -rf "${gc_tops[@]}"
  ostree prune --repo="$repo" --refs-only
  ostree prune --repo="$sysrepo" --refs-only
  ostree prune --repo="$bootrepo" --refs-only
}
if wants gc; then
  n=$(wc -l <"$list")
  gc_victim=$(tail -n1 "$list")
  [ "$gc_victim" != "$booted" ] || { echo "bench: the oldest deployment is the booted one" >&2; exit 1; }
  before=$(gc_listing)
  for d in /persistent /sysroot/ostree /boot/immutable /boot/grub; do
    mkdir -p "$gc_save$(dirname "$d")"
    cp -a "$d" "$gc_save$(dirname "$d")/"
  done
  gc_project >/dev/null
  after=$(gc_listing)
  # The topmost removed paths.
  mapfile -t gc_tops < <(comm -23 <(echo "$before") <(echo "$after") | awk '
    { if (top != "" && index($0, top "/") == 1) next; top = $0; print }')
  [ ${#gc_tops[@]} -gt 0 ] || { echo "bench: undeploy removed nothing" >&2; exit 1; }
  gc_restore
  entries=$(comm -23 <(echo "$before") <(echo "$after") | wc -l)
  bench_pair "gc (admin undeploy)" "1 of $n deployments, $entries entries" "vantrel" "rm -rf+3 prunes" \
    gc_restore gc_project gc_peer
fi
