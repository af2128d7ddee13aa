#!/bin/bash
# The large libraries of the optimised vantrel, loaded on first use, each made unloadable inside
# the sandbox while a changing command runs (lazy_libs_inside.sh): as the trees are on a running
# system (read-only, so that the command runs again in a mount namespace of its own) or already
# writable. A build that links them at the start has nothing to test here.
#   lazy_libs_test.sh MODE   with MODE "read-only" or "writable".
. "$(dirname "$0")/lib.sh"
mode=${1:?usage: lazy_libs_test.sh MODE}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
# All of the table read (no early end that would fail the pipeline).
if objdump -p "$vantrel" | awk '$1 == "NEEDED" && $2 ~ /^libostree/ { named = 1 } END { exit !named }'; then
  echo "skip: this vantrel loads its libraries at the start"
  exit 77
fi
case $mode in
  read-only) options=(--read-only) ;;
  writable) options=() ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
before=$(host_state)
check "an unloadable library changes nothing" run_sandbox --bus --deployments 2 "${options[@]}" \
  --script "$(inside_script "$source_dir/tests/e2e/lazy_libs_inside.sh")"
check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
