#!/bin/bash
# `vantrel snapshot` inside the sandbox with the bus stand-ins: list, show, modify and delete
# byte for byte with the list file and refs they leave, the argument rules, the writable guard,
# the read-only trees; create with its progress lines; the extra-backup drop-in directory as
# installed and missing.
#   snapshot_test.sh GROUP   with GROUP "answers", "guard", "readonly", "create" or "extra".
. "$(dirname "$0")/lib.sh"
group=${1:?usage: snapshot_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/snapshot_inside.sh

case $group in
  answers)
    check "list and show" run_sandbox --bus --env CASES="listing" --script "$inside"
    check "modify and delete" run_sandbox --bus --env CASES="changes" --script "$inside"
    check "argument rules" run_sandbox --bus --env CASES="rules" --script "$inside"
    ;;
  guard)
    check "the writable guard" run_sandbox --bus --writable-marker --env CASES="guard" --script "$inside"
    ;;
  readonly)
    check "read-only trees" run_sandbox --bus --read-only --env CASES="readonly" --script "$inside"
    ;;
  create)
    check "create, list, show, delete" run_sandbox --bus --script "$source_dir/tests/e2e/snapshot_create_inside.sh"
    ;;
  extra)
    extra=$(inside_script "$source_dir/tests/e2e/snapshot_extra_inside.sh")
    check "export and snapshot as installed" run_sandbox --bus --env STEP=present --script "$extra"
    check "without the drop-in directory" run_sandbox --bus --no-extra-backup-dir --env STEP=missing --script "$extra"
    ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
