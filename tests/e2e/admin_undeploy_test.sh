#!/bin/bash
# `vantrel admin undeploy` inside the sandbox with several deployments: by index and by ID, of
# a middle entry, of the default (also from a rollback boot, and beside a hidden booted entry),
# of the booted and of the expired deployment (refused), with a failing menu generator, and
# the repair of a lost kernel directory of the new default; the garbage collection afterwards;
# a damaged status list, a layer reference leading out, an unreadable configuration.
#   admin_undeploy_test.sh CASE   with CASE "middle", "default", "repair", "fail", "hidden",
#                                 "damaged-list", "layer-ref", "unreadable-config" or "guard";
#                                 CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
case_name=${1:?usage: admin_undeploy_test.sh CASE}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/admin_undeploy_inside.sh

case $case_name in
  middle) check "undeploy of a middle entry, refusals, collection" run_sandbox --deployments 4 --bus --no-opt-shared \
    --env CASE=middle --script "$inside" ;;
  default) check "undeploy of the default from a rollback boot" run_sandbox --deployments 3 --boot 1 \
    --env CASE=default --script "$inside" ;;
  repair) check "the new default's kernels come back" run_sandbox --deployments 3 --boot 2 \
    --env CASE=repair --script "$inside" ;;
  fail) check "a failing generator leaves everything" run_sandbox --deployments 3 --boot 1 --read-only \
    --env CASE=fail --script "$inside" ;;
  hidden) check "undeploy beside a hidden booted entry" run_sandbox --deployments 3 --boot 2 \
    --env CASE=hidden --script "$inside" ;;
  damaged-list) check "no change on a damaged status list" run_sandbox --deployments 3 --boot 1 \
    --env CASE=damaged-list --script "$inside" ;;
  layer-ref) check "a layer reference out of the overlay data" run_sandbox --deployments 3 \
    --env CASE=layer-ref --script "$inside" ;;
  unreadable-config) check "an unreadable config of another deployment" run_sandbox --deployments 3 \
    --env CASE=unreadable-config --script "$inside" ;;
  guard)
    # The argument rule comes before the writable-overlay guard; the guard refuses before anything.
    # shellcheck disable=SC2016
    check "argument rule and writable-overlay guard" run_sandbox --deployments 2 --writable-marker --run '
      fails=0
      before=$(cat /persistent/ostree/data/status.list)
      rc=0; vantrel admin undeploy >/tmp/out 2>/tmp/err || rc=$?
      [ "$rc" = 1 ] && [ ! -s /tmp/out ] && [ "$(cat /tmp/err)" = "Error: accepts 1 arg(s), received 0" ] || { echo "FAIL: no argument"; cat /tmp/err; fails=1; }
      rc=0; vantrel admin undeploy 1 2 >/tmp/out 2>/tmp/err || rc=$?
      [ "$rc" = 1 ] && [ "$(cat /tmp/err)" = "Error: accepts 1 arg(s), received 2" ] || { echo "FAIL: two arguments"; cat /tmp/err; fails=1; }
      rc=0; vantrel --json admin undeploy 1 >/tmp/out 2>/tmp/err || rc=$?
      want="{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000004\",\"message\":[\"operation not supported.\",\"The system currently has a writable layer overlay.\\nPlease disable this feature and '"'"'reboot'"'"' system first (See: '"'"'tarnwick disable'"'"'), then rerun this command.\"]},\"data\":null}"
      [ "$rc" = 1 ] && [ "$(cat /tmp/out)" = "$want" ] || { echo "FAIL: guard"; cat /tmp/out /tmp/err; fails=1; }
      [ "$(cat /persistent/ostree/data/status.list)" = "$before" ] || { echo "FAIL: list changed"; fails=1; }
      [ ! -e /var/log/standins/grub-mkconfig.log ] || { echo "FAIL: menu generated"; fails=1; }
      [ "$fails" = 0 ]' ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
