#!/bin/bash
# Standard output and the status descriptor of vantrel without a reader, inside the sandbox: a
# full disk and a closed pipe fail a reading command; a changing command does all its work.
#   output_test.sh GROUP   GROUP: full, deploy, snapshot; CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: output_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$(inside_script "$source_dir/tests/e2e/output_inside.sh")

case $group in
  full) check "a full disk and a closed pipe under reading commands" run_sandbox --bus --env STEP=full --script "$inside" ;;
  deploy) check "a deploy without readers" run_sandbox --env STEP=deploy --script "$inside" ;;
  snapshot) check "a snapshot create and rollback without a progress reader" run_sandbox --bus --env STEP=snapshot \
    --script "$inside" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
