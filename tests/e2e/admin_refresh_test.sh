#!/bin/bash
# `vantrel admin deploy --refresh`, `--refresh --full-merge` and `--append` inside the sandbox,
# one starting state each: the status list, configurations, layers, refs, flags and stand-in
# logs after the refresh, and what the next boot shows in /usr, /etc and /opt.
#   admin_refresh_test.sh GROUP   CTest runs the groups in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: admin_refresh_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$(inside_script "$source_dir/tests/e2e/admin_refresh_inside.sh")
twice=(--script "$inside" --reboot --script "$inside")

case $group in
  regular)
    check "refresh with a layer below and shared /opt, then boot it" run_sandbox --lower layer --deployments 2 \
      --env CASE=regular "${twice[@]}" ;;
  default)
    check "refresh of default directories below, /opt not shared, then boot it" run_sandbox --lower default \
      --no-opt-shared --env CASE=default "${twice[@]}" ;;
  single)
    check "refresh of a single-layer deployment, then boot it" run_sandbox --lower none --env CASE=single "${twice[@]}" ;;
  full-merge)
    check "refresh, then a full merge that undoes it, then boot it" run_sandbox --lower layer --no-opt-shared \
      --deployments 3 --env CASE=full-merge "${twice[@]}" ;;
  full-merge-off)
    check "full merge with the key off" run_sandbox --lower layer --env CASE=full-merge-off --script "$inside" ;;
  rollback)
    check "refresh after a rollback keeps the rollback target" run_sandbox --lower layer --no-opt-shared \
      --deployments 2 --env CASE=rollback "${twice[@]}" ;;
  replaced)
    check "refresh over a pending refresh of the boot" run_sandbox --lower layer --deployments 3 --boot 1 \
      --env CASE=replaced --script "$inside" ;;
  cache)
    check "refresh after a deploy of the same boot reuses its cache" run_sandbox --lower layer --deployments 2 \
      --env CASE=cache "${twice[@]}" ;;
  append)
    check "deploy --append on a rollback boot" run_sandbox --lower layer --deployments 2 --boot 1 \
      --env CASE=append "${twice[@]}" ;;
  decouple)
    check "a refresh without /opt sharing decouples the shared /opt upper" run_sandbox --lower layer --deployments 2 \
      --env CASE=decouple "${twice[@]}" ;;
  bootlock)
    check "a busy boot lock stops the refresh before its deploy" run_sandbox --lower layer --env CASE=bootlock \
      --script "$inside" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
