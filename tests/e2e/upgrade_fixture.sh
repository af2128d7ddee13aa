# The package fixture of the upgrade tests, put in front of a script that runs inside the sandbox
# (the sandbox runs a script's text, where no file of this tree can be sourced): small packages
# built with dpkg-deb, their old versions installed, the new ones served from an apt archive on
# 127.0.0.1 and, for the package tree one, from an OSTree package remote made with the package
# conversion (its program on standard input). The script defines die.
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

# serve DIR LOG [PORT]: a plain HTTP server on 127.0.0.1, on PORT or a free port; prints the
# port (a PORT that is taken fails as a server that does not start).
serve() {
  local dir=$1 log=$2
  (cd "$dir" && exec python3 -u -m http.server "${3:-0}" --bind 127.0.0.1 >"$log" 2>&1) &
  local port="" server=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$log" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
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
  dpkg -i "$srv/vt-apt-pkg_1.0_amd64.deb" "$srv/vt-tree-pkg_1.0_amd64.deb" >/dev/null || die "dpkg -i"
  write_archive "$srv/vt-apt-pkg_2.0_amd64.deb" "$srv/vt-tree-pkg_2.0_amd64.deb"
  apt_port=$(serve "$srv/apt" "$srv/apt.log")
  # Only the test archive: none of the host's sources.
  rm -f /etc/apt/sources.list.d/*
  echo "deb [trusted=yes] http://127.0.0.1:$apt_port/debian bookworm main" >/etc/apt/sources.list
  apt-get update >/dev/null 2>&1 || die "apt-get update"

  # The package remote: the tree package converted into an archive repository.
  ostree init --mode=archive --repo="$srv/pkgrepo" || die "pkgrepo"
  deb2ostree import --codename bookworm "$srv/vt-tree-pkg_2.0_amd64.deb" "$srv/pkgrepo" >/dev/null 2>"$srv/import.log" ||
    { cat "$srv/import.log" >&2; die "import"; }
  ostree summary -u --repo="$srv/pkgrepo" || die "summary"
  ostree_port=$(serve "$srv/pkgrepo" "$srv/ostree.log")
  vantrel upgrade add-remote -n pkgs -u "http://127.0.0.1:$ostree_port" -o gpg-verify=false >/dev/null ||
    die "add-remote"
}

