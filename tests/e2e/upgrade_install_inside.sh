# Run inside the sandbox by the upgrade rows of cases.sh (bash, CASE set, the conversion program
# on standard input of the first boot), behind the package fixture (upgrade_fixture.sh): its old
# versions installed, the new ones served from an apt archive and an OSTree package remote on
# 127.0.0.1; then drives `vantrel upgrade` the way an upgrade program does.
set -u
phase=${CASE:?}:$SANDBOX_BOOT
fails=0
fail() { echo "FAIL [$phase] $*" >&2; fails=$((fails + 1)); }
want() {  # want WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
die() { echo "setup [$phase]: $*" >&2; exit 1; }

# Waits until the hanging package script runs.
in_script() {
  for _ in $(seq 900); do
    [ -e /run/e2e-in-script ] && return 0
    sleep 0.1
  done
  return 1
}

installed() { dpkg-query -W -f '${Version}' "$1" 2>/dev/null; }

# Nothing of an installation is left: no mount below the package store, no local repository,
# no checkout.
nothing_left() {
  local m
  m=$(grep -E ' /(persistent|sysroot)/ostree/debtree' /proc/mounts || true)
  [ -z "$m" ] || fail "mounts left: $m"
  [ ! -e /persistent/ostree/debtree/local-repo ] || fail "local repository left"
  [ ! -e /persistent/ostree/debtree/packages ] || fail "data checkouts left"
  [ ! -e /sysroot/ostree/debtree/packages ] || fail "system checkouts left"
}

# upgraded: both packages at 2.0, their files too.
upgraded() {
  want "apt package" "$(installed vt-apt-pkg)" 2.0
  want "tree package" "$(installed vt-tree-pkg)" 2.0
  want "apt package file" "$(cat /usr/share/vt-e2e/vt-apt-pkg.version 2>&1)" "vt-apt-pkg 2.0"
  want "tree package file" "$(cat /usr/share/vt-e2e/vt-tree-pkg.version 2>&1)" "vt-tree-pkg 2.0"
}

case $phase in
full:1)
  # The trees are read-only as on a running system; the set-up alone makes /usr writable.
  mount -o remount,rw /usr || die "remount /usr"
  setup
  mount -o remount,ro /usr || die "remount /usr read-only"
  booted=$SANDBOX_BOOTED
  rc=0
  vantrel admin deploy --backup 3>/dev/null >/tmp/deploy.out 2>&1 || rc=$?
  want "deploy --backup" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/deploy.out >&2
  rc=0
  vantrel upgrade --status-fd 5 5>/tmp/status >/tmp/upgrade.out 2>&1 || rc=$?
  want "upgrade status" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/upgrade.out >&2
  upgraded
  # The tree package came from the package remote, not from the archive.
  ref=$(ostree refs --repo=/persistent/ostree/repo | grep '^bookworm/vt-tree-pkg/2\.0/amd64$' || true)
  [ -n "$ref" ] || fail "no package ref of the tree package: $(ostree refs --repo=/persistent/ostree/repo)"
  ! grep -q 'vt-tree-pkg_2.0' "$srv/apt.log" || fail "tree package fetched from the archive"
  grep -q 'vt-apt-pkg_2.0' "$srv/apt.log" || fail "apt package not fetched from the archive"
  [ -e "$cache/vt-apt-pkg_2.0_amd64.deb" ] || fail "downloaded package not in the cache"
  # Progress lines of the download and apt's own status lines of the installation.
  # The download is the first hundredth of the whole.
  grep -q '^dlstatus:1:1\.0000:' /tmp/status || { fail "no final progress line"; cat /tmp/status >&2; }
  grep -q '^pmstatus:vt-apt-pkg' /tmp/status || { fail "no apt status line"; cat /tmp/status >&2; }
  nothing_left
  rc=0
  vantrel admin deploy --finalize >/tmp/finalize.out 2>&1 || rc=$?
  want "finalize" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/finalize.out >&2
  echo "$booted" >/persistent/e2e-booted
  ;;
full:2)
  upgraded
  nothing_left
  ;;
fail:1)
  # A package script that fails: the error names the install step, nothing stays mounted or
  # built, and a mended package installs on the next run.
  setup 'exit 1'
  rc=0
  vantrel upgrade -s 5 5>/tmp/status >/tmp/upgrade.out 2>/tmp/upgrade.err || rc=$?
  want "failing upgrade status" "$rc" 1
  grep -q '^Error: failed to install packages: failed to execute local apt dist-upgrade: exit status' /tmp/upgrade.err ||
    { fail "install error"; cat /tmp/upgrade.err >&2; }
  nothing_left
  mkdeb vt-apt-pkg 2.1
  write_archive "$srv/vt-apt-pkg_2.1_amd64.deb"
  apt-get update >/dev/null 2>&1 || die "apt-get update"
  rc=0
  vantrel upgrade -s 5 5>/tmp/status >/tmp/upgrade.out 2>&1 || rc=$?
  want "mended upgrade status" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/upgrade.out >&2
  want "mended package" "$(installed vt-apt-pkg)" 2.1
  want "mended package state" "$(dpkg-query -W -f '${Status}' vt-apt-pkg)" "install ok installed"
  want "tree package" "$(installed vt-tree-pkg)" 2.0
  nothing_left
  ;;
kill:1)
  # A run killed once everything of the installation is built (the package filesystems, the
  # overlay, the local repository), before dpkg starts: the trees were writable, so the run
  # shared this namespace and its mounts stay. The next run clears them and installs.
  setup
  mv /usr/bin/apt /usr/bin/apt.real
  cat >/usr/bin/apt <<'WRAP'
#!/bin/sh
case "$*" in
  "update -o Dir::Etc::sourcelist=/persistent/ostree/debtree/local-repo/"*)
    if [ -e /run/e2e-hang ]; then
      touch /run/e2e-in-script
      while [ -e /run/e2e-hang ]; do sleep 0.1; done
    fi ;;
esac
exec /usr/bin/apt.real "$@"
WRAP
  chmod 0755 /usr/bin/apt
  : >/run/e2e-hang
  (exec setsid vantrel upgrade -s 5 5>/tmp/status1 >/tmp/upgrade1.out 2>&1) &
  first=$!
  in_script || { fail "the local repository was never updated"; cat /tmp/upgrade1.out >&2; }
  [ -d /persistent/ostree/debtree/local-repo ] || fail "no local repository during the run"
  kill -KILL -- "-$first" 2>/dev/null
  wait "$first" 2>/dev/null
  rm -f /run/e2e-hang
  grep -q ' /persistent/ostree/debtree/ovl-mnt ' /proc/mounts || fail "the killed run had no overlay here"
  grep -q ' /sysroot/ostree/debtree/archives fuse.debtreefs ' /proc/mounts || fail "the killed run had no package filesystem"
  want "after the kill" "$(installed vt-apt-pkg)/$(installed vt-tree-pkg)" "1.0/1.0"
  rc=0
  vantrel --verbose upgrade -s 5 5>/tmp/status >/tmp/upgrade.out 2>&1 || rc=$?
  want "next upgrade status" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/upgrade.out >&2
  grep -q 'unmounting /persistent/ostree/debtree/ovl-mnt left by an earlier run' /tmp/upgrade.out ||
    fail "the stale overlay was not named"
  upgraded
  nothing_left
  ;;
lock:1)
  # Two runs at once: the second finds the upgrade lock busy (also for -d and clean), with the
  # wait flag it waits for the first.
  setup 'touch /run/e2e-in-script; while [ -e /run/e2e-hang ]; do sleep 0.1; done'
  : >/run/e2e-hang
  vantrel upgrade -s 5 5>/tmp/status1 >/tmp/upgrade1.out 2>&1 &
  first=$!
  in_script || { fail "package script never ran"; cat /tmp/upgrade1.out >&2; }
  for args in "upgrade" "upgrade -d" "upgrade clean"; do
    rc=0
    # shellcheck disable=SC2086
    out=$(vantrel --json $args 2>/dev/null) || rc=$?
    want "$args while busy: status" "$rc" 1
    case $out in
      *'"error":{"code":"000001"'*) ;;
      *) fail "$args while busy: $out" ;;
    esac
  done
  rc=0
  vantrel upgrade clean 2>/tmp/clean.err || rc=$?
  want "clean while busy: status" "$rc" 1
  grep -q 'use -w|--wait' /tmp/clean.err || { fail "busy text"; cat /tmp/clean.err >&2; }
  vantrel --wait upgrade clean -p >/tmp/waited.out 2>/tmp/waited.err &
  waiter=$!
  # The waiting run says so after a whole second at the lock; the first run goes on only then.
  tries=0
  until grep -q 'Another instance is running, waiting' /tmp/waited.err 2>/dev/null || [ $tries -ge 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -0 "$waiter" 2>/dev/null || fail "the waiting run did not wait"
  rm -f /run/e2e-hang
  rc=0
  wait "$first" || rc=$?
  want "first run" "$rc" 0
  rc=0
  wait "$waiter" || rc=$?
  want "waiting run" "$rc" 0
  grep -q 'Another instance is running, waiting' /tmp/waited.err || { fail "no waiting line"; cat /tmp/waited.err >&2; }
  grep -q '"total":' /tmp/waited.out || { fail "waited clean printed no sizes"; cat /tmp/waited.out >&2; }
  upgraded
  nothing_left
  ;;
download:1)
  # Download only, with a speed limit: the caches fill, nothing is installed or checked out,
  # apt and the pulls see the limit; the following upgrade fetches nothing again.
  setup
  mv /usr/bin/apt /usr/bin/apt.real
  printf '#!/bin/sh
echo "$*" >>/run/apt-args.log
exec /usr/bin/apt.real "$@"
' >/usr/bin/apt
  chmod 0755 /usr/bin/apt
  rc=0
  YPQ_DEBUG=1 vantrel --verbose upgrade -d --max-recv-speed 100 -s 5 5>/tmp/status >/tmp/download.out 2>/tmp/download.err || rc=$?
  want "download status" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/download.err >&2
  want "apt package after -d" "$(installed vt-apt-pkg)" 1.0
  want "tree package after -d" "$(installed vt-tree-pkg)" 1.0
  [ -e "$cache/vt-apt-pkg_2.0_amd64.deb" ] || fail "downloaded package not in the cache"
  ostree refs --repo=/persistent/ostree/repo | grep -qx 'bookworm/vt-tree-pkg/2\.0/amd64' || fail "ref not pulled"
  grep -q '^download .*-o Acquire::http::Dl-Limit=100 .*vt-apt-pkg' /run/apt-args.log ||
    { fail "apt had no speed limit"; cat /run/apt-args.log >&2; }
  grep -q 'pull speed limit: 102400 bytes per second' /tmp/download.err ||
    { fail "pulls had no speed limit"; cat /tmp/download.err >&2; }
  grep -q '^dlstatus:1:100\.0000:' /tmp/status || { fail "no final progress line"; cat /tmp/status >&2; }
  ! grep -q '^pmstatus' /tmp/status || fail "apt installed during -d"
  nothing_left
  fetched=$(grep -c 'vt-apt-pkg_2.0' "$srv/apt.log")
  echo "--- upgrade" >>/run/apt-args.log
  rc=0
  vantrel upgrade -s 5 5>/tmp/status2 >/tmp/upgrade.out 2>&1 || rc=$?
  want "upgrade after -d" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/upgrade.out >&2
  upgraded
  want "archive fetches after the upgrade" "$(grep -c 'vt-apt-pkg_2.0' "$srv/apt.log")" "$fetched"
  ! sed -n '/^--- upgrade$/,$p' /run/apt-args.log | grep -q '^download -o APT::Status-Fd' || fail "downloaded again"
  nothing_left
  ;;
closed:1)
  # The status descriptor's reader went away before the run: the upgrade is never ended by the
  # signal; it installs, fails cleanly and leaves nothing behind.
  setup
  exec 9> >(exec true)
  tries=0
  while (printf x >&9) 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || die "the reader of the pipe never ended"
    sleep 0.05
  done
  rc=0
  timeout 300 vantrel upgrade -s 5 5>&9 >/tmp/upgrade.out 2>/tmp/upgrade.err || rc=$?
  exec 9>&-
  # vantrel's own lines are lost without harm; apt, which is handed the same descriptor for its
  # status lines, fails on the write once it has installed: a clean failure that names apt.
  want "upgrade with a closed status reader" "$rc" 1
  grep -q '^Error: failed to install packages: failed to execute local apt dist-upgrade: exit status 100$' \
    /tmp/upgrade.err || { fail "closed reader error"; cat /tmp/upgrade.err >&2; }
  upgraded
  nothing_left
  ;;
*)
  echo "unknown case $phase" >&2
  exit 2
  ;;
esac
[ "$fails" -eq 0 ]
