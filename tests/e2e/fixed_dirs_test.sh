#!/bin/bash
# Links planted at the installation's own directories, and the extraction directories of a
# killed import, inside the sandbox with the bus stand-ins.
#   fixed_dirs_test.sh GROUP   with GROUP "links" or "extraction".
. "$(dirname "$0")/lib.sh"
group=${1:?usage: fixed_dirs_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/fixed_dirs_inside.sh

case $group in
  links) check "links at the fixed directories are refused" run_sandbox --bus --env CASES="links" --script "$inside" ;;
  extraction) check "extraction directories are cleaned up" run_sandbox --bus --env CASES="extraction" --script "$inside" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
