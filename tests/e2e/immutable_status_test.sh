#!/bin/bash
# `vantrel --immutable-status` inside the sandbox and outside it: true only on a booted
# deployment, outside a chroot, without the writable layer's marker.
#   immutable_status_test.sh CASE   with CASE one of outside, inside, json, marker, no-booted,
#                                   chroot, reboot; CTest runs the cases in parallel.
. "$(dirname "$0")/lib.sh"
case_name=${1:?usage: immutable_status_test.sh CASE}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)

case $case_name in
  outside)
    if [ ! -e /run/ostree-booted ]; then
      check "outside: false" test "$("$vantrel" --immutable-status 2>/dev/null)" = "Immutable mode:false"
    else
      echo "skip outside check: this host is a booted deployment"
    fi ;;
  inside)
    check "inside: true, with the configuration read" run_sandbox --run 'set -e
      out=$(vantrel --immutable-status 2>/tmp/err)
      test "$out" = "Immutable mode:true" || { echo "got: $out"; exit 1; }
      test ! -s /tmp/err || { cat /tmp/err; exit 1; }' ;;
  json)
    check "inside with --json: the text line" run_sandbox --run 'set -e
      test "$(vantrel --json --immutable-status)" = "Immutable mode:true"' ;;
  marker)
    check "inside with the writable-layer marker: false" run_sandbox --writable-marker --run 'set -e
      test "$(vantrel --immutable-status)" = "Immutable mode:false"' ;;
  no-booted)
    check "inside without /run/ostree-booted: false" run_sandbox --run 'set -e
      rm /run/ostree-booted
      test "$(vantrel --immutable-status)" = "Immutable mode:false"' ;;
  chroot)
    # A chroot of its own tree (a bind of / itself would have the same device and inode as /),
    # with /run, so that only the chroot makes the answer false.
    check "inside a chroot: false" run_sandbox --run 'set -e
      for d in usr etc proc run dev; do mkdir -p /tmp/c/$d; mount --rbind /$d /tmp/c/$d; done
      for l in bin sbin lib lib64; do [ ! -L /$l ] || ln -s "$(readlink /$l)" /tmp/c/$l; done
      test -e /tmp/c/run/ostree-booted
      test "$(chroot /tmp/c vantrel --immutable-status)" = "Immutable mode:false"' ;;
  reboot)
    check "after a reboot: true" run_sandbox --deployments 2 --reboot=1 --run 'set -e
      test "$(vantrel --immutable-status)" = "Immutable mode:true"' ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
