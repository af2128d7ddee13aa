#!/bin/bash
# make_apt_repo.sh DIR NAME:VERSION...
# Builds one small amd64 package a NAME:VERSION with dpkg-deb and a Debian archive of them in
# DIR/debian: suite and codename bookworm, component main, origin and label Orvane, unsigned
# (the tests' sources trust it).
set -euo pipefail
dir=$1; shift
mkdir -p "$dir/debian/pool/main" "$dir/debian/dists/bookworm/main/binary-amd64"
for pkg in "$@"; do
  name=${pkg%%:*}
  version=${pkg#*:}
  b=$(mktemp -d "$dir/build.XXXXXX")
  mkdir -p "$b/DEBIAN" "$b/usr/share/doc/$name"
  printf 'Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: t <t@example.org>\nDescription: test package %s\n' \
    "$name" "$version" "$name" > "$b/DEBIAN/control"
  echo "$name $version" > "$b/usr/share/doc/$name/version"
  dpkg-deb --root-owner-group -Zgzip --build "$b" "$dir/debian/pool/main/${name}_${version}_amd64.deb" > /dev/null
  rm -rf "$b"
done
cd "$dir/debian"
p=dists/bookworm/main/binary-amd64/Packages
dpkg-scanpackages -m pool /dev/null > "$p" 2> /dev/null
{
  printf 'Origin: Orvane\nLabel: Orvane\nSuite: bookworm\nCodename: bookworm\nVersion: 12\nArchitectures: amd64\n'
  printf 'Components: main\nDate: %s\nSHA256:\n' "$(date -Ru)"
  printf ' %s %d main/binary-amd64/Packages\n' "$(sha256sum < "$p" | cut -d' ' -f1)" "$(stat -c %s "$p")"
} > dists/bookworm/Release
