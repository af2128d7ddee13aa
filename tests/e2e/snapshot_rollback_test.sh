#!/bin/bash
# `vantrel snapshot rollback` inside the sandbox with the bus stand-ins, judged across a reboot:
# by ID with and without --delete-others (progress lines, marks, hook script, the snapshot's
# files once booted), and through an export file written by `snapshot create --file` in one
# sandbox and read in a fresh one (and refused by a machine with another hardware ID).
#   snapshot_rollback_test.sh GROUP   with GROUP "by-id", "delete-others" or "file".
. "$(dirname "$0")/lib.sh"
group=${1:?usage: snapshot_rollback_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$(inside_script "$source_dir/tests/e2e/snapshot_rollback_inside.sh")
file_inside=$source_dir/tests/e2e/snapshot_rollback_file_inside.sh

case $group in
  by-id|delete-others)
    check "rollback, reboot, the snapshot's files" \
      run_sandbox --bus --env CASE="$group" --script "$inside" --reboot --script "$inside"
    ;;
  file)
    # The file travels between the sandboxes through the build tree's test directory.
    mkdir -p "$build_dir/tests/e2e"
    xfer=$(mktemp -d "$build_dir/tests/e2e/snapshot-file.XXXXXX")
    trap 'e2e_cleanup; rm -rf "$xfer"' EXIT
    export_file() {  # only the sandbox's output goes into the file, not the check's line
      run_sandbox --bus --env PHASE=export --script "$file_inside" --run 'cat /root/snap.zst' >"$xfer/snap.zst"
    }
    check "create --file" export_file
    check "the file is an encrypted export" test "$(stat -c %s "$xfer/snap.zst")" -gt 80
    check "rollback --file on a fresh installation, reboot, its files" \
      run_sandbox --bus --run 'cat >/root/snap.zst' --env PHASE=import --script "$file_inside" --reboot \
      --script "$file_inside" <"$xfer/snap.zst"
    check "another machine refuses the file" \
      run_sandbox --bus --bus-arg --hardware-id --bus-arg other-machine --run 'cat >/root/snap.zst' \
      --env PHASE=foreign --script "$file_inside" <"$xfer/snap.zst"
    ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
