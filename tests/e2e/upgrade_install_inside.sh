# Run inside the sandbox by upgrade_install_test.sh (bash, CASE set, the conversion program on
# standard input of the first boot). Builds small packages with dpkg-deb, installs their old
# versions, serves the new ones from an apt archive on 127.0.0.1 and, for the package tree one,
# from an OSTree package remote made with the package conversion; then drives `vantrel upgrade`
# the way an upgrade program does.
set -u
phase=${CASE:?}:$SANDBOX_BOOT
fails=0
fail() { echo "FAIL [$phase] $*" >&2; fails=$((fails + 1)); }
want() {  # want WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
die() { echo "setup [$phase]: $*" >&2; exit 1; }

t0=$(date +%s)
step() { echo "[$phase] $(( $(date +%s) - t0 ))s $*" >&2; }
srv=/srv/e2e
cache=/persistent/ostree/debtree/cache

# mkdeb NAME VERSION [POSTINST]: one small package with a file naming its version.
mkdeb() {
  local name=$1 version=$2 postinst=${3:-}
  local b
  b=$(mktemp -d "$srv/build.XXXXXX")
  mkdir -p "$b/DEBIAN" "$b/usr/share/vt-e2e"
  printf 'Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: t <t@example.org>\nDescription: test package %s\n' \
    "$name" "$version" "$name" >"$b/DEBIAN/control"
  # Large enough for a download that a speed limit stretches.
  head -c 65536 /dev/urandom >"$b/usr/share/vt-e2e/$name.bin"
  echo "$name $version" >"$b/usr/share/vt-e2e/$name.version"
  if [ -n "$postinst" ]; then
    printf '#!/bin/sh\n%s\n' "$postinst" >"$b/DEBIAN/postinst"
    chmod 0755 "$b/DEBIAN/postinst"
  fi
  dpkg-deb --root-owner-group -Zgzip --build "$b" "$srv/${name}_${version}_amd64.deb" >/dev/null || die "dpkg-deb $name"
  rm -rf "$b"
}

# serve DIR LOG: a plain HTTP server on a free port of 127.0.0.1; prints the port.
serve() {
  local dir=$1 log=$2
  (cd "$dir" && exec python3 -u -m http.server 0 --bind 127.0.0.1 >"$log" 2>&1) &
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || die "server for $dir did not start"
  echo "$port"
}

# The archive: an apt repository of codename bookworm over the debs in pool.
write_archive() {
  local a=$srv/apt/debian p=dists/bookworm/main/binary-amd64/Packages
  mkdir -p "$a/pool/main" "$a/dists/bookworm/main/binary-amd64"
  cp "$@" "$a/pool/main/"
  (
    cd "$a" || exit 1
    dpkg-scanpackages -m pool /dev/null >"$p" 2>/dev/null
    {
      printf 'Origin: Orvane\nLabel: Orvane\nSuite: bookworm\nCodename: bookworm\nVersion: 12\nArchitectures: amd64\n'
      printf 'Components: main\nDate: %s\nSHA256:\n' "$(date -Ru)"
      printf ' %s %d main/binary-amd64/Packages\n' "$(sha256sum <"$p" | cut -d' ' -f1)" "$(stat -c %s "$p")"
    } >dists/bookworm/Release
  ) || die "archive"
}

# setup [POSTINST-OF-apt-pkg-2.0]: old versions installed, new ones served, remote added.
setup() {
  mkdir -p "$srv" /usr/local/bin /var/lib/apt/lists/partial /var/cache/apt/archives/partial
  # The conversion program arrives on standard input.
  cat >/usr/local/bin/deb2ostree || die "conversion program"
  chmod 0755 /usr/local/bin/deb2ostree
  mkdeb vt-apt-pkg 1.0
  mkdeb vt-tree-pkg 1.0
  mkdeb vt-apt-pkg 2.0 "${1:-}"
  mkdeb vt-tree-pkg 2.0
  step debs
  dpkg -i "$srv/vt-apt-pkg_1.0_amd64.deb" "$srv/vt-tree-pkg_1.0_amd64.deb" >/dev/null || die "dpkg -i"
  write_archive "$srv/vt-apt-pkg_2.0_amd64.deb" "$srv/vt-tree-pkg_2.0_amd64.deb"
  apt_port=$(serve "$srv/apt" "$srv/apt.log")
  # Only the test archive: none of the host's sources.
  rm -f /etc/apt/sources.list.d/*
  echo "deb [trusted=yes] http://127.0.0.1:$apt_port/debian bookworm main" >/etc/apt/sources.list
  apt-get update >/dev/null 2>&1 || die "apt-get update"
  step "apt update"

  # The package remote: the tree package converted into an archive repository.
  ostree init --mode=archive --repo="$srv/pkgrepo" || die "pkgrepo"
  deb2ostree import --codename bookworm "$srv/vt-tree-pkg_2.0_amd64.deb" "$srv/pkgrepo" 2>"$srv/import.log" ||
    { cat "$srv/import.log" >&2; die "import"; }
  ostree summary -u --repo="$srv/pkgrepo" || die "summary"
  step import
  ostree_port=$(serve "$srv/pkgrepo" "$srv/ostree.log")
  vantrel upgrade add-remote -n pkgs -u "http://127.0.0.1:$ostree_port" -o gpg-verify=false >/dev/null ||
    die "add-remote"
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
  setup
  step setup
  booted=$SANDBOX_BOOTED
  rc=0
  vantrel admin deploy --backup 3>/dev/null >/tmp/deploy.out 2>&1 || rc=$?
  want "deploy --backup" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/deploy.out >&2
  step backup
  rc=0
  vantrel upgrade --status-fd 5 5>/tmp/status >/tmp/upgrade.out 2>&1 || rc=$?
  want "upgrade status" "$rc" 0
  [ "$rc" -eq 0 ] || cat /tmp/upgrade.out >&2
  step upgrade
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
*)
  echo "unknown case $phase" >&2
  exit 2
  ;;
esac
[ "$fails" -eq 0 ]
