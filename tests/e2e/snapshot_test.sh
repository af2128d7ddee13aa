#!/bin/bash
# `vantrel snapshot` inside the sandbox with the bus stand-ins: list, show, modify and delete
# byte for byte with the list file and refs they leave, the argument rules, the writable guard,
# the read-only trees; create with its progress lines (skipped while the backup of the booted
# system is not built).
#   snapshot_test.sh GROUP   with GROUP "answers", "guard", "readonly" or "create".
. "$(dirname "$0")/lib.sh"
group=${1:?usage: snapshot_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/snapshot_inside.sh

skipped=0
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
    rc=0
    run_sandbox --bus --script "$source_dir/tests/e2e/snapshot_create_inside.sh" || rc=$?
    if [ "$rc" = 77 ]; then
      skipped=1
    else
      check "create, list, show, delete" test "$rc" = 0
    fi
    ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
if [ "$skipped" = 1 ]; then
  echo "skip: snapshot create needs the backup of the booted system, which is not built yet"
  exit 77
fi
