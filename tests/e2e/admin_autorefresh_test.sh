#!/bin/bash
# `vantrel admin deploy --auto-refresh` inside the sandbox: the lower layer under and over the
# size threshold, the single-layer deployment, the pending collection at the next boot, and the
# SIGUSR1 that a waiting `vantrel --wait` sends at random moments (seeded, printed), in a
# control group of the test's own.
#   admin_autorefresh_test.sh GROUP   GROUP: under, over, single, signal; CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: admin_autorefresh_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$(inside_script "$source_dir/tests/e2e/admin_autorefresh_inside.sh")

case $group in
  under)
    check "below the threshold: no refresh, the pending collection done" run_sandbox --lower layer \
      --env STEP=under --script "$inside" ;;
  over)
    check "over the threshold: a refresh, collected at the next boot" run_sandbox --lower layer \
      --env STEP=over --script "$inside" --reboot --script "$inside" ;;
  single)
    check "no lower layer: the single-layer refresh without measuring" run_sandbox --lower none \
      --env STEP=single --script "$inside" ;;
  signal)
    seed=${VT_SIGNAL_SEED:-$(( $(date +%s%N) % 32768 ))}
    echo "signal seed $seed (VT_SIGNAL_SEED)"
    check "SIGUSR1 from waiting runs at random moments" run_sandbox --lower layer \
      --env STEP=signal --env SEED="$seed" --script "$inside" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
