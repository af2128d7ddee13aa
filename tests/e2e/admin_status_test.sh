#!/bin/bash
# `vantrel admin status` inside the sandbox: the text and JSON answers byte for byte with one,
# two and several deployments, a rollback boot, a hidden booted deployment, an expired line, a
# listed ID without checkout, an empty or missing list and another persistent root; the debug
# reports on the sandbox's trees; the argument rules and the debug option's refusals; the bare
# admin command.
#   admin_status_test.sh GROUP   with GROUP "answers" or "reports"; CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: admin_status_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)
inside=$source_dir/tests/e2e/admin_status_inside.sh

group_answers() {
check "one deployment" run_sandbox --env CASES="listed empty" --script "$inside"
check "two deployments, rollback boot into the second" run_sandbox --deployments 2 --boot 1 \
  --env CASES="listed hidden" --script "$inside"
check "several deployments" run_sandbox --deployments 5 \
  --env CASES="listed rollback-mark hidden expired no-checkout persistent" --script "$inside"
check "status answers with the writable layer applied" run_sandbox --deployments 2 --writable-marker \
  --env CASES="listed" --script "$inside"
}

group_reports() {
check "debug reports" run_sandbox --deployments 3 --script "$source_dir/tests/e2e/admin_status_debug_inside.sh"

# Argument rules come before the root's hooks: always text, also with --json. The debug
# option's refusals are ordinary failures: text, or the envelope with code 000003.
# shellcheck disable=SC2016
check "argument rules and refusals" run_sandbox --run '
  fails=0
  # want STDOUT STDERR COMMAND...: exact bytes on both and the exit status 1.
  want() {
    out=$1 err=$2; shift 2
    rc=0
    "$@" >/tmp/out 2>/tmp/err || rc=$?
    if [ "$rc" -ne 1 ] || [ "$(cat /tmp/out; echo .)" != "$out." ] || [ "$(cat /tmp/err; echo .)" != "$err." ]; then
      echo "FAIL: $* (status $rc)"; echo "stdout:"; cat /tmp/out; echo "stderr:"; cat /tmp/err
      fails=$((fails + 1))
    fi
  }
  nl="
"
  want "" "Error: unknown command \"extra\" for \"vantrel admin status\"$nl" vantrel admin status extra
  want "" "Error: unknown command \"extra\" for \"vantrel admin status\"$nl" vantrel --json admin status extra
  want "" "Error: unknown command \"a\" for \"vantrel admin status\"$nl" vantrel -j admin status a b
  for v in frob deploy: "deploy:  " BOOTED; do
    want "" "Error: invalid debug option: $v$nl" vantrel admin status --debug "$v"
    want "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, please try again.\",\"Error: invalid debug option: $v\"]},\"data\":null}$nl" \
      "" vantrel --json admin status -d "$v"
  done
  # The bare admin command: its usage on stderr, then the error.
  rc=0; vantrel admin >/tmp/out 2>/tmp/err || rc=$?
  if [ "$rc" -ne 1 ] || [ -s /tmp/out ] || ! grep -q "^Usage:" /tmp/err || [ "$(tail -n1 /tmp/err)" != "Error: subcommand is required" ]; then
    echo "FAIL: bare admin"; cat /tmp/out /tmp/err; fails=$((fails + 1))
  fi
  rc=0; vantrel admin frobnicate >/tmp/out 2>/tmp/err || rc=$?
  if [ "$rc" -ne 1 ] || [ -s /tmp/out ] || ! grep -q "^Usage:" /tmp/err ||
     [ "$(tail -n1 /tmp/err)" != "Error: unknown command \"frobnicate\" for \"vantrel admin\"" ]; then
    echo "FAIL: admin frobnicate"; cat /tmp/out /tmp/err; fails=$((fails + 1))
  fi
  # status changes nothing.
  test ! -e /var/log/vantrel/history.log || { echo "FAIL: history written"; fails=$((fails + 1)); }
  [ "$fails" -eq 0 ]'
}

case $group in
  answers) group_answers ;;
  reports) group_reports ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
