#!/bin/bash
# host_state.sh print | print-root | record FILE | compare FILE: what of the host this project's
# programs and tests could make, taken before the first test of a run and compared after the last,
# outside the guard every test runs in (tests/support): the root directory's entries, the mounts
# on the top-level directories and at the installation's fixed paths, the trees at those paths
# (their entries with type, mode, owner, size and time of change), quillet's drop-ins and the
# control groups the tests make. What other programs of the machine make and remove elsewhere in
# /tmp, /run, /etc or the control groups is not looked at. print-root gives the whole mount table
# and the root directory, which tests running beside a test do not change (inside the guard the
# mount table is the test's own).
set -euo pipefail
# The fixed paths the programs and the sandbox's stand-ins write, whole; a missing one is a line
# of its own.
trees=(/boot /persistent /sysroot /etc/vantrel /etc/default/grub.d /var/lib/vantrel /var/log/vantrel
  /var/log/standins /var/cache/vantrel /var/tmp/immutable /run/vantrel /run/tarnwick /run/standin
  /run/ostree-booted /run/orvane-immutable-booted-status.list /run/orvane-immutable-auto-refresh.pid
  /tmp/vantrel)
# quillet's drop-ins: /etc/systemd/system/<service>.d/99-usr-share-rw.conf.
unit_dir=/etc/systemd/system
dropin=99-usr-share-rw.conf
# The control groups the tests make below their own (quillet_wrap_test, auto_refresh_test).
cgroup_names=('quillet-test-*' 'vt-priority-test-*')
# walk ROOT FIND-ARGS...: find, where an entry that other programs remove while the walk passes
# (a control group, a temporary file) is no error: find names it as missing, and it is missing
# still. Any other error, or a missing entry that is there again, fails the walk.
walk() {
  local root=$1 errs rc=0 line genuine=0
  shift
  { errs=$(LC_ALL=C find "$root" -ignore_readdir_race "$@" 2>&1 >&3 3>&-) || rc=$?; } 3>&1
  [ "$rc" -ne 0 ] || return 0
  [ -n "$errs" ] || genuine=1
  while IFS= read -r line; do
    if [[ $line =~ ^find:\ \'(.*)\':\ No\ such\ file\ or\ directory$ ]] &&
      [ ! -e "${BASH_REMATCH[1]}" ] && [ ! -L "${BASH_REMATCH[1]}" ]; then
      continue
    fi
    echo "$line" >&2
    genuine=1
  done < <(printf '%s\n' "$errs")
  return "$genuine"
}
root_state() {
  echo "# mounts"
  findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS
  echo "# root"
  walk / -mindepth 1 -maxdepth 1 -printf '%p %y %m %u %g\n' | sort
}
state() {
  echo "# mounts"
  findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS | awk -v fixed="${trees[*]} $unit_dir" '
    BEGIN { n = split(fixed, f, " ") }
    {
      keep = $1 ~ /^\/[^\/]*$/
      for (i = 1; i <= n && !keep; i++) keep = $1 == f[i] || index($1, f[i] "/") == 1
      if (keep) print
    }'
  echo "# root"
  walk / -mindepth 1 -maxdepth 1 -printf '%p %y %m %u %g\n' | sort
  for t in "${trees[@]}"; do
    echo "# $t"
    if [ -e "$t" ] || [ -L "$t" ]; then
      # Directories' times change with their entries, which are listed themselves.
      walk "$t" -xdev \( -type d -printf '%p %y %m %u %g\n' \) -o -printf '%p %y %m %u %g %s %C@ %l\n' | sort
    else
      echo "$t absent"
    fi
  done
  echo "# $unit_dir/*.d/$dropin"
  if [ -d "$unit_dir" ]; then
    walk "$unit_dir" -xdev -mindepth 2 -maxdepth 2 -name "$dropin" -printf '%p %y %m %u %g %s %C@ %l\n' | sort
  fi
  echo "# cgroups"
  local cg name
  local -a names=()
  for name in "${cgroup_names[@]}"; do names+=(${names[0]+-o} -name "$name"); done
  cg=$(findmnt -rn -t cgroup2 -o TARGET | head -n1 || true)
  if [ -n "$cg" ]; then walk "$cg" -mindepth 1 -type d \( "${names[@]}" \) -printf '%P\n' -prune | sort; fi
}
case ${1:-} in
  print) state ;;
  print-root) root_state ;;
  record) state >"$2" ;;
  compare)
    if ! diff -u "$2" <(state); then
      echo "the host changed during the test run"
      exit 1
    fi
    echo "host unchanged"
    ;;
  *) echo "usage: host_state.sh print | print-root | record FILE | compare FILE" >&2; exit 2 ;;
esac
