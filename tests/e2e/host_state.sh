#!/bin/bash
# host_state.sh print | record FILE | compare FILE: the host's mount table and root directory,
# taken before the end-to-end tests and compared after them.
set -euo pipefail
state() {
  findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS
  find / -mindepth 1 -maxdepth 1 -printf '%p %y %m %u %g\n' | sort
}
case ${1:-} in
  print) state ;;
  record) state >"$2" ;;
  compare)
    if ! diff -u "$2" <(state); then
      echo "the host's mount table or root directory changed during the end-to-end tests"
      exit 1
    fi
    echo "host unchanged"
    ;;
  *) echo "usage: host_state.sh print | record FILE | compare FILE" >&2; exit 2 ;;
esac
