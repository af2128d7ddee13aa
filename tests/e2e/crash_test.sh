#!/bin/bash
# Crash consistency of the changing commands inside the sandbox: ITERATIONS boots of the row
# ROW, each killing the command at a point drawn from SEED+I and checking what the next changing
# command leaves (crash_inside.sh); every boot after the first also checks that the booted
# deployment shows the files it had. `crash_test.sh concurrency` runs eight changing commands at
# once (the row concurrency of crash_inside.sh).
# With --power the installation lies on a disk image and every kill is a power cut too: the
# next boot starts from what had reached the disk.
# `crash_test.sh auto-refresh` runs the automatic refresh beside a command that waits for the lock.
# VT_CRASH_CALIB="MS EXECS LINES" scales the first kill points (see crash_inside.sh's CALIB).
#   crash_test.sh [--power] ROW [ITERATIONS [SEED]]   ROW: deploy, backup, backup-stale, undeploy,
#                                           rollback, promote, finalize, refresh, full-merge,
#                                           snapshot-create, snapshot-rollback,
#                                           snapshot-rollback-others, concurrency, auto-refresh,
#                                           snapshot-import (rollback --file of an encrypted export),
#                                           snapshot-delete (two snapshots), exec (admin exec of dpkg
#                                           and admin file-op, with the trees read-only), or the
#                                           package rows upgrade, upgrade-download, remotes and clean
# The package rows run on the package fixture (upgrade_fixture.sh) and, without --power, all
# their kill points in one boot: their commands change no deployment.
. "$(dirname "$0")/lib.sh"
power=0
[ "${1:-}" != --power ] || { power=1; shift; }
row=${1:?usage: crash_test.sh [--power] ROW [ITERATIONS [SEED]]}
iterations=${2:-2}
seed=${3:-${VT_CRASH_SEED:-$(( $(printf '%d' "'${row:0:1}") * 1000 ))}}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
stdin=/dev/null
case $row in
  upgrade|upgrade-download|remotes|clean)
    convert=$build_dir/internal/subcmd/deb2ostree/deb2ostree-testcli
    [ -x "$convert" ] || { echo "skip: $convert is not built"; exit 77; }
    for p in dpkg-deb dpkg-scanpackages apt-get python3; do
      command -v "$p" >/dev/null || { echo "skip: no $p"; exit 77; }
    done
    stdin=$convert ;;
esac
before=$(host_state)

if [ "$row" = concurrency ]; then
  check "eight changing commands at once" run_sandbox --deployments 3 \
    --env ROW=concurrency --script "$source_dir/tests/e2e/crash_inside.sh"
elif [ "$row" = auto-refresh ]; then
  check "the automatic refresh beside a waiting command, twice" run_sandbox --deployments 3 --lower layer \
    --env ROW=auto-refresh --script "$source_dir/tests/e2e/crash_inside.sh" --reboot --script "$source_dir/tests/e2e/crash_inside.sh"
else
  inside=$source_dir/tests/e2e/crash_inside.sh
  # The rollback completes a rollback boot: every boot starts the second entry.
  opts=(--deployments 3) reboot=--reboot
  [ "$power" = 0 ] || opts+=(--disk --env POWER=1)
  [ "$row" != rollback ] || { opts+=(--boot 1); reboot=--reboot=1; }
  # The export is encrypted with the hardware ID of the bus stand-in.
  [ "$row" != snapshot-import ] || opts+=(--bus)
  # The package manager writes into the read-only /usr through the command's own remount.
  [ "$row" != exec ] || opts+=(--read-only)
  phases=()
  for ((i = 0; i < iterations; i++)); do
    [ "$i" = 0 ] || phases+=("$reboot")
    phases+=(--script "$inside")
  done
  # The last boot only checks the files that the booted deployment shows.
  phases+=("$reboot" --script "$inside")
  case $row in
    upgrade|upgrade-download|remotes|clean)
      # The fixture in front of the script (the sandbox runs a script's text).
      cat "$source_dir/tests/e2e/upgrade_fixture.sh" "$inside" >"$e2e_scripts/crash_inside.sh"
      inside=$e2e_scripts/crash_inside.sh
      phases=()
      if [ "$power" = 0 ]; then
        phases=(--script "$inside")
      else
        for ((i = 0; i <= iterations; i++)); do phases+=(--script "$inside" "$reboot"); done
        unset 'phases[-1]'
      fi ;;
  esac
  replay="${VT_CRASH_CALIB:+VT_CRASH_CALIB='$VT_CRASH_CALIB' }crash_test.sh$([ "$power" = 0 ] || echo " --power") $row $iterations $seed"
  echo "seed $seed, $iterations iteration(s) of $row (replay: $replay)"
  check "$iterations kill(s) of $row from seed $seed" run_sandbox "${opts[@]}" --env "ROW=$row" --env "SEED=$seed" --env "ITERATIONS=$iterations" \
    --env "KILL_POINT=${VT_CRASH_KILL_POINT:-}" --env "CALIB=${VT_CRASH_CALIB:-}" "${phases[@]}" <"$stdin"
fi

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
