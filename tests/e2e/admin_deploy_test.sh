#!/bin/bash
# `vantrel admin deploy`, plain and with --backup, inside the sandbox: the new boot entry and
# the view it boots with, the progress lines of each flow read from a pipe (two merges, a
# cache hit, a single merge, a failure, no descriptor at all), the pre-upgrade backup's
# placement, GRUB defaults file, flag, marks and masked timer, and clean repositories.
#   admin_deploy_test.sh GROUP   GROUP: plain, cache, single, forced, backup, replacement; CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: admin_deploy_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$(inside_script "$source_dir/tests/e2e/admin_deploy_inside.sh")

case $group in
  plain)
    check "deploy, then boot the new entry" run_sandbox --env STEP=plain --script "$inside" --reboot --script "$inside" ;;
  cache)
    check "deploy without a descriptor, then again with a cache hit" run_sandbox --env STEP=no-descriptor --script "$inside" ;;
  single)
    check "a failed deploy, then a single merge" run_sandbox --lower none --env STEP=single-and-failure --script "$inside" ;;
  forced)
    check "FORCE_INIT_DATA_LAYER other than 1 merges" run_sandbox --unmarked-data --env STEP=not-forced --script "$inside" ;;
  backup)
    check "deploy --backup twice in one boot" run_sandbox --env STEP=backup --script "$inside" ;;
  replacement)
    check "deploy --backup marks a replacement; the flags that select other operations" run_sandbox \
      --deployments 2 --boot 1 --env STEP=backup-replacement --script "$inside" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
