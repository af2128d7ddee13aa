#!/bin/bash
# `vantrel upgrade` remote commands and `clean` inside the sandbox, with the trees read-only as
# on a running system: the changing commands remount them in a private namespace of their own.
. "$(dirname "$0")/lib.sh"

vantrel=$build_dir/cmd/vantrel/vantrel
if [ ! -x "$vantrel" ]; then
  echo "skip: $vantrel is not built"
  exit 77
fi
before=$(host_state)

check "remotes added, listed and deleted in both repositories" run_sandbox --read-only --run 'set -e
  vantrel upgrade add-remote -n local -u file:///srv/none -o gpg-verify=false >/tmp/out
  test "$(cat /tmp/out)" = "Remote: local successfully added" || { cat /tmp/out; exit 1; }
  for repo in /sysroot/ostree/repo /persistent/ostree/repo; do
    test "$(ostree remote list --repo=$repo)" = "local"
  done
  printf "Name  Url             \n----- ----------------\nlocal file:///srv/none\n" >/tmp/want
  vantrel upgrade list-remotes >/tmp/got
  cmp /tmp/want /tmp/got || { cat /tmp/got; exit 1; }
  test "$(vantrel --json upgrade delete-remotes local)" = "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":null}"
  test -z "$(ostree remote list --repo=/persistent/ostree/repo)"
  test "$(vantrel upgrade list-remotes)" = "No remote found"'
check "errors as text and as the envelope" run_sandbox --read-only --run 'set -e
  ! vantrel upgrade add-remote -n x 2>/tmp/err
  test "$(cat /tmp/err)" = "Error: required flag(s) \"url\" not set" || { cat /tmp/err; exit 1; }
  out=$(vantrel --json upgrade delete-remotes nothere || true)
  case $out in
    "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, please try again.\",\"Error: failed to delete remote nothere: failed to delete remote config file: remote nothere has not existed\"]},\"data\":null}") ;;
    *) echo "got: $out"; exit 1 ;;
  esac'
check "clean reports empty caches" run_sandbox --read-only --run 'set -e
  out=$(vantrel upgrade clean -p 2>/dev/null | tail -n 1)
  test "$out" = "{\"files\":{\"/persistent/ostree/debtree/cache\":[],\"/persistent/ostree/repo\":[],\"/sysroot/ostree/repo\":[]},\"total\":0}" || { echo "got: $out"; exit 1; }'

check "check counts nothing when neither the query program nor apt plans anything" run_sandbox --read-only --run 'set -e
  out=$(vantrel upgrade check 2>/dev/null | tail -n 1)
  test "$out" = "Total count:0, Need download count: 0" || { echo "got: $out"; exit 1; }'
check "a download-only run with a closed status descriptor still succeeds" run_sandbox --read-only --run 'set -e
  vantrel upgrade -d -s 9 9<&- >/dev/null 2>&1
  vantrel upgrade -d -s 5 5>/tmp/status >/dev/null 2>&1
  test ! -s /tmp/status'

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
