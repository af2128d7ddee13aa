#!/bin/bash
# The guard (vt-host-guard), judged from outside as a test meets it: through the wrapper
# vt-test-env, which every test command goes through. A write to the host's files fails with
# EROFS where it happens and leaves nothing; /tmp, /var/tmp, /run and /dev/shm are fresh tmpfs of
# the guarded command's own; the build tree is the real one and writable; nothing mounted inside
# reaches the host. This test itself runs outside the guard: the guard is what it looks at.
#   host_guard_test.sh GUARD   (VT_BUILD_DIR and VT_SOURCE_DIR set, as CTest sets them)
set -euo pipefail
guard=${1:?usage: host_guard_test.sh GUARD}
build=${VT_BUILD_DIR:?}
source=${VT_SOURCE_DIR:?}
wrapper=$build/vt-test-env
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
here=$build/tests/support
probe=vt-host-guard-probe.$$
fails=0
check() {
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
# gone PATH: true when PATH is not on the host; a probe that got through is removed (and fails).
gone() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    rm -rf -- "$1"
    return 1
  fi
}
out=$here/host-guard-test.$$
mkdir -p "$out"
trap 'rm -rf -- "$out" "$here/$probe"' EXIT

# A planted test command that writes to the host: it fails with EROFS and nothing lands there.
# The rows: what the command does, the path it makes on the host.
plants=(
  "touch /etc/$probe|/etc/$probe"
  "mkdir /$probe|/$probe"
  "touch /usr/$probe|/usr/$probe"
  "touch /var/lib/$probe|/var/lib/$probe"
  "touch $source/$probe|$source/$probe"
)
for row in "${plants[@]}"; do
  cmd=${row%%|*} path=${row#*|}
  rc=0
  "$wrapper" sh -c "$cmd" >"$out/stdout" 2>"$out/stderr" || rc=$?
  check "$cmd fails" test "$rc" -ne 0
  check "$cmd fails with EROFS" grep -q "Read-only file system" "$out/stderr"
  check "$cmd leaves nothing on the host" gone "$path"
done
# An existing file of the host cannot be opened for writing (an append of nothing changes
# nothing, should it get through).
for f in /etc/passwd "$source/CMakeLists.txt"; do
  rc=0
  "$wrapper" sh -c ': >>"$1"' sh "$f" 2>"$out/stderr" || rc=$?
  check "$f cannot be opened for writing" grep -q "Read-only file system" "$out/stderr"
done
check "the source tree is shown inside" sh -c '"$1" cat "$2" | cmp -s - "$2"' sh "$wrapper" "$source/CMakeLists.txt"

# The temporary directories: fresh tmpfs, not the host's, and what is written there stays there.
for d in /tmp /var/tmp /run /dev/shm; do
  [ -d "$d" ] || continue
  inside=$("$wrapper" sh -c 'stat -f -c %T "$1"; stat -c %d "$1"; touch "$1/$2" && echo written' sh "$d" "$probe")
  check "$d is a tmpfs inside" test "$(sed -n 1p <<<"$inside")" = tmpfs
  check "$d is not the host's" test "$(sed -n 2p <<<"$inside")" != "$(stat -c %d "$d")"
  check "$d is writable inside" test "$(sed -n 3p <<<"$inside")" = written
  check "$d/$probe is not on the host" gone "$d/$probe"
done
check "TMPDIR is the guarded command's /tmp" test "$(TMPDIR=/nonexistent "$wrapper" sh -c 'echo "$TMPDIR"')" = /tmp

# The build tree is the host's own, writable, also from the working directory the test starts in.
check "a write into the build tree works" "$wrapper" sh -c 'echo inside >"$1"' sh "$here/$probe"
check "the write lands in the host's build tree" test "$(cat "$here/$probe" 2>/dev/null)" = inside
rm -f "$here/$probe"
check "a write relative to the working directory works" \
  sh -c 'cd "$1" && "$2" sh -c "echo inside >$3"' sh "$here" "$wrapper" "$probe"
check "that write lands in the host's build tree" test "$(cat "$here/$probe" 2>/dev/null)" = inside
rm -f "$here/$probe"

# The kernel's interfaces stay usable: the process's own /proc entries, the control groups as
# writable as on the host, device nodes.
check "the process's own /proc entries are writable" \
  test "$("$wrapper" sh -c 'echo guard-probe >/proc/$$/comm && cat /proc/$$/comm')" = guard-probe
cg=$(findmnt -rn -t cgroup2 -o TARGET | head -n1 || true)
if [ -n "$cg" ] && [[ $(findmnt -rn -o OPTIONS -T "$cg") == rw* ]]; then
  check "the control groups stay writable" test "$("$wrapper" findmnt -rn -o OPTIONS -T "$cg" | cut -c1-2)" = rw
fi
check "a device node opens for writing" "$wrapper" sh -c 'echo x >/dev/null'

# A mount inside reaches the host neither at the build tree nor elsewhere.
mkdir "$out/mnt"
check "a mount inside works" "$wrapper" sh -c 'mount -t tmpfs guard-probe "$1" && mountpoint -q "$1"' sh "$out/mnt"
check "the mount is not on the host" sh -c '! mountpoint -q "$1"' sh "$out/mnt"
check "the host's mount table has no mount of the guard" sh -c '! findmnt -rn -S vt-host-guard >/dev/null && ! findmnt -rn -S guard-probe >/dev/null'

# The command's exit status comes through; the guard's own failure is its own status.
rc=0
"$wrapper" sh -c 'exit 3' || rc=$?
check "the command's exit status comes through" test "$rc" -eq 3
rc=0
"$guard" --writable "$out/missing" -- true 2>"$out/stderr" || rc=$?
check "a tree that is not there fails the guard" test "$rc" -eq 125
check "the guard says why" grep -q "^vt-host-guard: realpath $out/missing: no such file or directory$" "$out/stderr"

# Not root: the command runs unchanged (from a copy on a tmpfs of a namespace of this test's own,
# which the unprivileged user can reach wherever the build tree lies).
nobody=$(unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=0755 guard-probe "$1" && cp "$2" "$1/vt-host-guard" &&
  setpriv --reuid=65534 --regid=65534 --clear-groups "$1/vt-host-guard" -- sh -c "id -u; stat -c %d /tmp; exit 4"
  echo "rc=$?"' sh "$out/mnt" "$guard")
check "not root, the command runs as it is" test "$nobody" = "$(printf '65534\n%s\nrc=4' "$(stat -c %d /tmp)")"

if [ "$fails" -gt 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
