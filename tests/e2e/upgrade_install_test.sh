#!/bin/bash
# `vantrel upgrade` installing packages inside the sandbox, from an apt archive and an OSTree
# package remote served on 127.0.0.1, the way an upgrade program drives it.
#   upgrade_install_test.sh GROUP   GROUP: full, fail, kill, lock, download, closed; CTest runs them in parallel.
. "$(dirname "$0")/lib.sh"
group=${1:?usage: upgrade_install_test.sh GROUP}

vantrel=$build_dir/cmd/vantrel/vantrel
convert=$build_dir/internal/subcmd/deb2ostree/deb2ostree-testcli
for p in "$vantrel" "$convert"; do
  if [ ! -x "$p" ]; then
    echo "skip: $p is not built"
    exit 77
  fi
done
for p in dpkg-deb dpkg-scanpackages apt-get python3; do
  command -v "$p" >/dev/null || { echo "skip: no $p"; exit 77; }
done
before=$(host_state)
# The fixture in front of the script: the sandbox runs a script's text.
inside=$e2e_scripts/upgrade_install_inside.sh
cat "$source_dir/tests/e2e/upgrade_fixture.sh" "$source_dir/tests/e2e/upgrade_install_inside.sh" >"$inside"

case $group in
  full)
    check "deploy --backup, upgrade, finalize, reboot" run_sandbox --read-only --env CASE=full --script "$inside" \
      --reboot --script "$inside" <"$convert" ;;
  fail) check "a failing package script" run_sandbox --env CASE=fail --script "$inside" <"$convert" ;;
  kill) check "a killed run" run_sandbox --env CASE=kill --script "$inside" <"$convert" ;;
  lock) check "two runs at once" run_sandbox --env CASE=lock --script "$inside" <"$convert" ;;
  closed) check "a status reader that went away" run_sandbox --env CASE=closed --script "$inside" <"$convert" ;;
  download) check "download only with a speed limit" run_sandbox --env CASE=download --script "$inside" <"$convert" ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

check "nothing left in the temporary directory" test -z "$(ls -A "$e2e_tmp")"
check "host mount table and root directory unchanged" test "$before" = "$(host_state)"
finish
