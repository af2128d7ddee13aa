#!/bin/bash
# `vantrel admin exec` inside the sandbox: a package installed by dpkg into the read-only /usr
# with the merge of modifications armed, exit statuses and what the program sees (environment,
# first argument, mask, mounts, lock; as root and as an ordinary user), an initramfs update with
# its kernel check, kernel sync and menu, and the writable-overlay guard.
#   admin_exec_test.sh CASE   with CASE "dpkg", "statuses", "initramfs" or "guard"; CTest runs
#                             them in parallel.
. "$(dirname "$0")/lib.sh"
case_name=${1:?usage: admin_exec_test.sh CASE}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/admin_exec_inside.sh

case $case_name in
  dpkg) check "dpkg -i into the read-only /usr, merge trigger" run_sandbox --read-only \
    --env CASE=dpkg --script "$inside" ;;
  statuses) check "exit statuses, environment, argv[0], root and user runs" run_sandbox --read-only \
    --env CASE=statuses --script "$inside" ;;
  initramfs) check "update-initramfs with kernel check, sync and menu" run_sandbox --deployments 2 --read-only \
    --env CASE=initramfs --script "$inside" ;;
  guard) check "writable-overlay guard" run_sandbox --writable-marker --env CASE=guard --script "$inside" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
