#!/bin/bash
# host_state.sh print | print-root | record FILE | compare FILE: what of the host the tests could change,
# taken before the first test of a run and compared after the last: the mount table, the root
# directory, the system trees the tests work on (their entries with type, mode, owner, size and
# time of change), the top of /run, /tmp and /var/tmp, and the control groups. print-root gives
# only the mount table and the root directory, which tests running beside a test do not change.
set -euo pipefail
# Whole trees, each entry with its metadata; a missing tree is a line of its own.
trees=(/boot /persistent /sysroot /etc /var/lib/vantrel /var/log/vantrel /var/cache/vantrel)
# Directories whose entries are compared (/run two levels down, the temporary directories at
# their top), without their times: other programs of the machine may touch what is there.
shallow=("/run 2" "/tmp 1" "/var/tmp 1")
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
  root_state
  for t in "${trees[@]}"; do
    echo "# $t"
    if [ -e "$t" ] || [ -L "$t" ]; then
      # Directories' times change with their entries, which are listed themselves.
      walk "$t" -xdev \( -type d -printf '%p %y %m %u %g\n' \) -o -printf '%p %y %m %u %g %s %C@ %l\n' | sort
    else
      echo "$t absent"
    fi
  done
  local d depth
  for entry in "${shallow[@]}"; do
    read -r d depth <<<"$entry"
    echo "# $d"
    walk "$d" -xdev -mindepth 1 -maxdepth "$depth" -printf '%p %y %m %u %g\n' | sort
  done
  echo "# cgroups"
  local cg
  cg=$(findmnt -rn -t cgroup2 -o TARGET | head -n1 || true)
  if [ -n "$cg" ]; then walk "$cg" -mindepth 1 -type d -printf '%P\n' | sort; fi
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
