#!/bin/bash
# `vantrel admin file-op` inside the sandbox: extended attributes of both namespaces set and
# removed on files and directories of the read-only /usr and /boot, the refusals (symbolic
# links, missing paths, malformed triples) and the writable-overlay guard.
#   admin_fileop_test.sh CASE   with CASE "attrs", "refusals" or "guard"; CTest runs them in
#                               parallel.
. "$(dirname "$0")/lib.sh"
case_name=${1:?usage: admin_fileop_test.sh CASE}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/admin_fileop_inside.sh

case $case_name in
  attrs) check "attributes set and removed in the read-only trees" run_sandbox --read-only \
    --env CASE=attrs --script "$inside" ;;
  refusals) check "links, missing paths and malformed triples refused" run_sandbox --read-only \
    --env CASE=refusals --script "$inside" ;;
  guard) check "writable-overlay guard" run_sandbox --writable-marker --env CASE=guard --script "$inside" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
