#!/usr/bin/env bash
# Installs every Debian package that building and testing vantrel and quillet need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential g++ cmake pkg-config ninja-build
  libgtest-dev libgmock-dev googletest
  afl++
  # libraries
  libostree-dev libglib2.0-dev nlohmann-json3-dev libre2-dev libsystemd-dev
  libcurl4-openssl-dev libarchive-dev libzstd-dev libssl-dev libargon2-dev libfuse3-dev libcap-dev
  # programs the system runs and the tests drive
  ostree rsync fuse3 fakeroot dpkg-dev dbus util-linux psmisc attr e2fsprogs strace
  tar zstd python3 python3-argon2 argon2 openssl procps iproute2 kmod libcap2-bin systemd
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
