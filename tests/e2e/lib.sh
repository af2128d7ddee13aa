# Shared by the end-to-end tests: expectations, the sandbox, and the host state that no test
# may change. Sourced by bash scripts run from CTest (VT_BUILD_DIR, VT_SOURCE_DIR set).
set -euo pipefail

e2e_fails=0
check() {  # check NAME COMMAND...: reports and counts a failed expectation
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    e2e_fails=$((e2e_fails + 1))
  fi
}
finish() {
  if [ "$e2e_fails" -gt 0 ]; then
    echo "$e2e_fails check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

source_dir=${VT_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
build_dir=${VT_BUILD_DIR:?VT_BUILD_DIR must name the build tree}
sandbox=$source_dir/tests/sandbox/sandbox.sh

# Every sandbox of a test makes its temporary directory here, so that a test can see that
# nothing is left behind.
e2e_tmp=$(mktemp -d /tmp/vt-e2e.XXXXXX)
# The scripts for the sandbox that inside_script puts together (not in $e2e_tmp, which a test
# expects empty at its end).
e2e_scripts=$(mktemp -d /tmp/vt-e2e-scripts.XXXXXX)
# Removes both; a test with clean-up of its own calls it from its own trap.
e2e_cleanup() { rm -rf "$e2e_tmp" "$e2e_scripts"; }
trap e2e_cleanup EXIT
export TMPDIR=$e2e_tmp

run_sandbox() { bash "$sandbox" --bin-dir "$build_dir" "$@"; }

# inside_script FILE: prints the path of a script for sandbox.sh --script that is FILE with
# the shared helpers of inside_lib.sh in front: the sandbox runs a script's text, where no file
# of this tree can be sourced.
inside_script() {
  local out
  out=$e2e_scripts/$(basename "$1")
  cat "$source_dir/tests/e2e/inside_lib.sh" "$1" >"$out"
  echo "$out"
}

# The host state: its mount table and its root directory.
host_state() { "$source_dir/tests/e2e/host_state.sh" print-root; }
