#!/bin/bash
# `vantrel admin rollback` inside the sandbox: the can-rollback answers in text and JSON for
# each situation and mark, the automatic rollback after a failed upgrade, a rollback that keeps
# the previous default, the hooks and a failing one, promotion by index and by ID with the
# simplified rollback on the first boot, /boot after a failure or a crash once another
# deployment's kernels were copied into it, and finalize after a pre-upgrade backup.
#   admin_rollback_test.sh GROUP   with GROUP "answers", "rollback", "promote", "fault" or "finalize".
. "$(dirname "$0")/lib.sh"
group=${1:?usage: admin_rollback_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/admin_rollback_inside.sh

case $group in
  answers)
    check "can-rollback on the default" run_sandbox --deployments 2 --env CASE=can-default --script "$inside"
    check "can-rollback on a rollback boot" run_sandbox --deployments 3 --boot 1 --env CASE=can-rollback-boot \
      --script "$inside"
    ;;
  rollback)
    check "automatic rollback after a failed upgrade" run_sandbox --deployments 3 --boot 1 --env CASE=auto \
      --script "$inside" --reboot --script "$inside"
    check "rollback keeping the previous default" run_sandbox --deployments 3 --boot 2 --env CASE=keep --script "$inside"
    check "automatic rollback after deploy --backup" run_sandbox --deployments 2 --env CASE=backup-auto \
      --script "$inside" --reboot=1 --script "$inside"
    ;;
  promote)
    check "promotion by index, completed on its first boot" run_sandbox --deployments 3 --env CASE=promote \
      --script "$inside" --reboot --script "$inside"
    check "promotion of the running deployment by ID" run_sandbox --deployments 3 --boot 1 --bus --env CASE=promote-booted \
      --script "$inside"
    ;;
  fault)
    check "failure and crash after the kernel copy" run_sandbox --deployments 3 --boot 1 --env CASE=fault --script "$inside"
    ;;
  finalize)
    check "finalize after deploy --backup" run_sandbox --deployments 2 --bus --env CASE=finalize --script "$inside"
    ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
