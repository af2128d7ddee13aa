#!/bin/bash
# Runs one case of the table in cases.sh: each of its rows a sandbox run that must succeed, then
# the checks that every end-to-end test ends with (nothing left behind, the host unchanged).
#   case_test.sh SUITE CASE   e.g. admin_undeploy damaged-list; CTest runs each case as the test
#                             e2e_SUITE_CASE, the cases in parallel.
. "$(dirname "$0")/lib.sh"
want_suite=${1:?usage: case_test.sh SUITE CASE}
want_case=${2:?usage: case_test.sh SUITE CASE}
here=$source_dir/tests/e2e
vantrel=$build_dir/cmd/vantrel/vantrel

# The steps of the wanted case, in the table's order: a line to print or a check to run (its
# sandbox options quoted for eval, the file on its standard input), and what its rows need.
steps_kind=()
steps_text=()
steps_args=()
steps_stdin=()
need_files=()
need_commands=()
found=0

current=""
suite() {
  current=$1
  suite_needs=("$vantrel")
  suite_commands=()
  suite_stdin=""
}
needs() { suite_needs+=("$@"); }
needs_command() { suite_commands+=("$@"); }
stdin() { suite_stdin=$1; }
wanted() { [ "$current" = "$want_suite" ] && [ "$1" = "$want_case" ]; }
say() {
  wanted "$1" || return 0
  steps_kind+=(say)
  steps_text+=("$2")
  steps_args+=("")
  steps_stdin+=("")
}
row() {
  wanted "$1" || return 0
  found=1
  steps_kind+=(check)
  steps_text+=("$2")
  shift 2
  steps_args+=("$(printf '%q ' "$@")")
  steps_stdin+=("$suite_stdin")
  need_files+=("${suite_needs[@]}")
  need_commands+=("${suite_commands[@]}")
}

. "$here/cases.sh"
if [ "$found" = 0 ]; then
  echo "unknown case $want_suite $want_case" >&2
  exit 2
fi

for p in "${need_files[@]}"; do
  if [ ! -x "$p" ]; then
    echo "skip: $p is not built"
    exit 77
  fi
done
for p in "${need_commands[@]}"; do
  command -v "$p" >/dev/null || { echo "skip: no $p"; exit 77; }
done
before=$(host_state)

for i in "${!steps_kind[@]}"; do
  if [ "${steps_kind[i]}" = say ]; then
    echo "${steps_text[i]}"
    continue
  fi
  eval "args=(${steps_args[i]})"
  if [ -n "${steps_stdin[i]}" ]; then
    check "${steps_text[i]}" run_sandbox "${args[@]}" <"${steps_stdin[i]}"
  else
    check "${steps_text[i]}" run_sandbox "${args[@]}"
  fi
done

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
