# The end-to-end cases whose test is nothing but sandbox runs: one row per check, read by
# case_test.sh (which runs the rows of one case) and by CMakeLists.txt (which registers each
# case as the test e2e_SUITE_CASE).
#
#   suite NAME                 the rows after it, up to the next suite, are NAME's cases
#   row CASE TEXT OPTION...    a check of CASE: a sandbox run (sandbox.sh OPTION...) that must
#                              succeed; a case with several rows runs them in order
#   say CASE TEXT              a line CASE prints before its next check
#   needs FILE...              programs of the build tree that the suite's later rows need
#                              (vantrel always); a case without them is skipped
#   needs_command NAME...      commands of the host that the suite's later rows need
#   stdin FILE                 the suite's later rows read FILE on standard input
#
# A suite's line begins with "suite NAME", a row's with "row CASE ": CMake reads the names there.
# Scripts for --script: "$here/FILE" as it is, $(inside_script "$here/FILE") with the helpers
# of inside_lib.sh in front.

# `vantrel admin deploy --auto-refresh`: the lower layer under and over the size threshold,
# the single-layer deployment, the pending collection at the next boot, and the SIGUSR1 that a
# waiting `vantrel --wait` sends at random moments (seeded, printed), in a control group of the
# test's own.
suite admin_autorefresh
inside=$(inside_script "$here/admin_autorefresh_inside.sh")
seed=${VT_SIGNAL_SEED:-$(( $(date +%s%N) % 32768 ))}
row under "below the threshold: no refresh, the pending collection done" --lower layer \
  --env STEP=under --script "$inside"
row over "over the threshold: a refresh, collected at the next boot" --lower layer \
  --env STEP=over --script "$inside" --reboot --script "$inside"
row single "no lower layer: the single-layer refresh without measuring" --lower none \
  --env STEP=single --script "$inside"
say signal "signal seed $seed (VT_SIGNAL_SEED)"
row signal "SIGUSR1 from waiting runs at random moments" --lower layer \
  --env STEP=signal --env SEED="$seed" --script "$inside"

# `vantrel admin deploy`, plain and with --backup: the new boot entry and the view it boots
# with, the progress lines of each flow read from a pipe (two merges, a cache hit, a single
# merge, a failure, no descriptor at all), the pre-upgrade backup's placement, GRUB defaults
# file, flag, marks and masked timer, and clean repositories.
suite admin_deploy
inside=$(inside_script "$here/admin_deploy_inside.sh")
row plain "deploy, then boot the new entry" --env STEP=plain --script "$inside" --reboot --script "$inside"
row cache "deploy without a descriptor, then again with a cache hit" --env STEP=no-descriptor --script "$inside"
row single "a failed deploy, then a single merge" --lower none --env STEP=single-and-failure --script "$inside"
row forced "FORCE_INIT_DATA_LAYER other than 1 merges" --unmarked-data --env STEP=not-forced --script "$inside"
row backup "deploy --backup twice in one boot" --env STEP=backup --script "$inside"
row replacement "deploy --backup marks a replacement; the flags that select other operations" \
  --deployments 2 --boot 1 --env STEP=backup-replacement --script "$inside"

# `vantrel admin exec`: a package installed by dpkg into the read-only /usr with the merge of
# modifications armed, exit statuses and what the program sees (environment, first argument,
# mask, mounts, lock; as root and as an ordinary user), an initramfs update with its kernel
# check, kernel sync and menu, and the writable-overlay guard.
suite admin_exec
inside=$here/admin_exec_inside.sh
row dpkg "dpkg -i into the read-only /usr, merge trigger" --read-only --env CASE=dpkg --script "$inside"
row statuses "exit statuses, environment, argv[0], root and user runs" --read-only \
  --env CASE=statuses --script "$inside"
row initramfs "update-initramfs with kernel check, sync and menu" --deployments 2 --read-only \
  --env CASE=initramfs --script "$inside"
row guard "writable-overlay guard" --writable-marker --env CASE=guard --script "$inside"

# `vantrel admin file-op`: extended attributes of both namespaces set and removed on files and
# directories of the read-only /usr and /boot, the refusals (symbolic links, missing paths,
# malformed triples) and the writable-overlay guard.
suite admin_fileop
inside=$here/admin_fileop_inside.sh
row attrs "attributes set and removed in the read-only trees" --read-only --env CASE=attrs --script "$inside"
row refusals "links, missing paths and malformed triples refused" --read-only \
  --env CASE=refusals --script "$inside"
row guard "writable-overlay guard" --writable-marker --env CASE=guard --script "$inside"

# `vantrel admin deploy --refresh`, `--refresh --full-merge` and `--append`, one starting state
# each: the status list, configurations, layers, refs, flags and stand-in logs after the
# refresh, and what the next boot shows in /usr, /etc and /opt.
suite admin_refresh
inside=$(inside_script "$here/admin_refresh_inside.sh")
twice=(--script "$inside" --reboot --script "$inside")
row regular "refresh with a layer below and shared /opt, then boot it" --lower layer --deployments 2 \
  --env CASE=regular "${twice[@]}"
row default "refresh of default directories below, /opt not shared, then boot it" --lower default \
  --no-opt-shared --env CASE=default "${twice[@]}"
row single "refresh of a single-layer deployment, then boot it" --lower none --env CASE=single "${twice[@]}"
row full-merge "refresh, then a full merge that undoes it, then boot it" --lower layer --no-opt-shared \
  --deployments 3 --env CASE=full-merge "${twice[@]}"
row full-merge-off "full merge with the key off" --lower layer --env CASE=full-merge-off --script "$inside"
row rollback "refresh after a rollback keeps the rollback target" --lower layer --no-opt-shared \
  --deployments 2 --env CASE=rollback "${twice[@]}"
row replaced "refresh over a pending refresh of the boot" --lower layer --deployments 3 --boot 1 \
  --env CASE=replaced --script "$inside"
row cache "refresh after a deploy of the same boot reuses its cache" --lower layer --deployments 2 \
  --env CASE=cache "${twice[@]}"
row append "deploy --append on a rollback boot" --lower layer --deployments 2 --boot 1 \
  --env CASE=append "${twice[@]}"
row decouple "a refresh without /opt sharing decouples the shared /opt upper" --lower layer --deployments 2 \
  --env CASE=decouple "${twice[@]}"
row bootlock "a busy boot lock stops the refresh before its deploy" --lower layer --env CASE=bootlock \
  --script "$inside"

# `vantrel admin rollback`: the can-rollback answers in text and JSON for each situation and
# mark, the automatic rollback after a failed upgrade, a rollback that keeps the previous
# default, the hooks and a failing one, promotion by index and by ID with the simplified
# rollback on the first boot, /boot after a failure or a crash once another deployment's
# kernels were copied into it, and finalize after a pre-upgrade backup.
suite admin_rollback
inside=$here/admin_rollback_inside.sh
row answers "can-rollback on the default" --deployments 2 --env CASE=can-default --script "$inside"
row answers "can-rollback on a rollback boot" --deployments 3 --boot 1 --env CASE=can-rollback-boot \
  --script "$inside"
row rollback "automatic rollback after a failed upgrade" --deployments 3 --boot 1 --env CASE=auto \
  --script "$inside" --reboot --script "$inside"
row rollback "rollback keeping the previous default" --deployments 3 --boot 2 --env CASE=keep --script "$inside"
row rollback "automatic rollback after deploy --backup" --deployments 2 --env CASE=backup-auto \
  --script "$inside" --reboot=1 --script "$inside"
row promote "promotion by index, completed on its first boot" --deployments 3 --env CASE=promote \
  --script "$inside" --reboot --script "$inside"
row promote "promotion of the running deployment by ID" --deployments 3 --boot 1 --bus --env CASE=promote-booted \
  --script "$inside"
row fault "failure and crash after the kernel copy" --deployments 3 --boot 1 --env CASE=fault --script "$inside"
row finalize "finalize after deploy --backup" --deployments 2 --bus --env CASE=finalize --script "$inside"

# `vantrel admin status`: the text and JSON answers byte for byte with one, two and several
# deployments, a rollback boot, a hidden booted deployment, an expired line, a listed ID
# without checkout, an empty or missing list and another persistent root; the debug reports on
# the sandbox's trees; the argument rules and the debug option's refusals; the bare admin
# command.
suite admin_status
inside=$here/admin_status_inside.sh
row answers "one deployment" --env CASES="listed empty" --script "$inside"
row answers "two deployments, rollback boot into the second" --deployments 2 --boot 1 \
  --env CASES="listed hidden" --script "$inside"
row answers "several deployments" --deployments 5 \
  --env CASES="listed rollback-mark hidden expired no-checkout persistent" --script "$inside"
row answers "status answers with the writable layer applied" --deployments 2 --writable-marker \
  --env CASES="listed" --script "$inside"
row reports "debug reports" --deployments 3 --script "$here/admin_status_debug_inside.sh"
# Argument rules come before the root's hooks: always text, also with --json. The debug
# option's refusals are ordinary failures: text, or the envelope with code 000003.
# shellcheck disable=SC2016
row reports "argument rules and refusals" --run '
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

# `vantrel admin undeploy` with several deployments: by index and by ID, of a middle entry, of
# the default (also from a rollback boot, and beside a hidden booted entry), of the booted and
# of the expired deployment (refused), with a failing menu generator, and the repair of a lost
# kernel directory of the new default; the garbage collection afterwards; a damaged status
# list, a layer reference leading out, an unreadable configuration.
suite admin_undeploy
inside=$here/admin_undeploy_inside.sh
row middle "undeploy of a middle entry, refusals, collection" --deployments 4 --bus --no-opt-shared \
  --env CASE=middle --script "$inside"
row default "undeploy of the default from a rollback boot" --deployments 3 --boot 1 \
  --env CASE=default --script "$inside"
row repair "the new default's kernels come back" --deployments 3 --boot 2 \
  --env CASE=repair --script "$inside"
row fail "a failing generator leaves everything" --deployments 3 --boot 1 --read-only \
  --env CASE=fail --script "$inside"
row hidden "undeploy beside a hidden booted entry" --deployments 3 --boot 2 \
  --env CASE=hidden --script "$inside"
row damaged-list "no change on a damaged status list" --deployments 3 --boot 1 \
  --env CASE=damaged-list --script "$inside"
row layer-ref "a layer reference out of the overlay data" --deployments 3 \
  --env CASE=layer-ref --script "$inside"
row unreadable-config "an unreadable config of another deployment" --deployments 3 \
  --env CASE=unreadable-config --script "$inside"
# The argument rule comes before the writable-overlay guard; the guard refuses before anything.
# shellcheck disable=SC2016
row guard "argument rule and writable-overlay guard" --deployments 2 --writable-marker --run '
  fails=0
  before=$(cat /persistent/ostree/data/status.list)
  rc=0; vantrel admin undeploy >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" = 1 ] && [ ! -s /tmp/out ] && [ "$(cat /tmp/err)" = "Error: accepts 1 arg(s), received 0" ] || { echo "FAIL: no argument"; cat /tmp/err; fails=1; }
  rc=0; vantrel admin undeploy 1 2 >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" = 1 ] && [ "$(cat /tmp/err)" = "Error: accepts 1 arg(s), received 2" ] || { echo "FAIL: two arguments"; cat /tmp/err; fails=1; }
  rc=0; vantrel --json admin undeploy 1 >/tmp/out 2>/tmp/err || rc=$?
  want="{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000004\",\"message\":[\"operation not supported.\",\"The system currently has a writable layer overlay.\\nPlease disable this feature and '"'"'reboot'"'"' system first (See: '"'"'tarnwick disable'"'"'), then rerun this command.\"]},\"data\":null}"
  [ "$rc" = 1 ] && [ "$(cat /tmp/out)" = "$want" ] || { echo "FAIL: guard"; cat /tmp/out /tmp/err; fails=1; }
  [ "$(cat /persistent/ostree/data/status.list)" = "$before" ] || { echo "FAIL: list changed"; fails=1; }
  [ ! -e /var/log/standins/grub-mkconfig.log ] || { echo "FAIL: menu generated"; fails=1; }
  [ "$fails" = 0 ]'

# Links planted at the installation's own directories, and the extraction directories of a
# killed import, with the bus stand-ins.
suite fixed_dirs
inside=$(inside_script "$here/fixed_dirs_inside.sh")
row links "links at the fixed directories are refused" --bus --env CASES="links" --script "$inside"
row extraction "extraction directories are cleaned up" --bus --env CASES="extraction" --script "$inside"
needs_command python3
row swap "the snapshot directory swapped with a link while snapshots are made" --bus --env CASES="swap" \
  --script "$inside"

# Standard output and the status descriptor of vantrel without a reader: a full disk and a
# closed pipe fail a reading command; a changing command does all its work.
suite output
inside=$(inside_script "$here/output_inside.sh")
row full "a full disk and a closed pipe under reading commands" --bus --env STEP=full --script "$inside"
row deploy "a deploy without readers" --env STEP=deploy --script "$inside"
row snapshot "a snapshot create and rollback without a progress reader" --bus --env STEP=snapshot \
  --script "$inside"

# `vantrel snapshot` with the bus stand-ins: list, show, modify and delete byte for byte with
# the list file and refs they leave, the argument rules, the writable guard, the read-only
# trees; create with its progress lines; the extra-backup drop-in directory as installed and
# missing.
suite snapshot
inside=$(inside_script "$here/snapshot_inside.sh")
row answers "list and show" --bus --env CASES="listing" --script "$inside"
row answers "modify and delete" --bus --env CASES="changes" --script "$inside"
row answers "argument rules" --bus --env CASES="rules" --script "$inside"
row guard "the writable guard" --bus --writable-marker --env CASES="guard" --script "$inside"
row readonly "read-only trees" --bus --read-only --env CASES="readonly" --script "$inside"
row create "create, list, show, delete" --bus --script "$(inside_script "$here/snapshot_create_inside.sh")"
extra=$(inside_script "$here/snapshot_extra_inside.sh")
row extra "export and snapshot as installed" --bus --env STEP=present --script "$extra"
row extra "without the drop-in directory" --bus --no-extra-backup-dir --env STEP=missing --script "$extra"
# An export whose increment/boot was rewritten into a link to a directory outside is refused
# and changes nothing. Without a hardware ID the file is plain, for Python's tarfile to rewrite.
needs_command python3 zstd tar
row import-link "an export with a link at increment/boot is refused" --bus --bus-arg --hardware-id --bus-arg "" \
  --env PHASE=link --script "$here/snapshot_rollback_file_inside.sh"
# The same with data/usr/share a link: the deploy made from it is refused where it writes there.
row import-share-link "an export with a link at data/usr/share is refused" --bus --bus-arg --hardware-id \
  --bus-arg "" --env PHASE=share-link --script "$here/snapshot_rollback_file_inside.sh"
# The same with a kernel file of increment/boot a link to a file outside: refused before the
# kernels are copied anywhere.
row import-kernel-link "an export with a kernel file of increment/boot a link is refused" --bus --bus-arg \
  --hardware-id --bus-arg "" --env PHASE=kernel-link --script "$here/snapshot_rollback_file_inside.sh"

# `vantrel upgrade`: the remote commands and `clean` with the trees read-only as on a running
# system (the changing commands remount them in a private namespace of their own); packages
# installed from an apt archive and an OSTree package remote served on 127.0.0.1, the way an
# upgrade program drives it.
suite upgrade
row remotes "remotes added, listed and deleted in both repositories" --read-only --run 'set -e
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
row remotes "errors as text and as the envelope" --read-only --run 'set -e
  ! vantrel upgrade add-remote -n x 2>/tmp/err
  test "$(cat /tmp/err)" = "Error: required flag(s) \"url\" not set" || { cat /tmp/err; exit 1; }
  out=$(vantrel --json upgrade delete-remotes nothere || true)
  case $out in
    "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, please try again.\",\"Error: failed to delete remote nothere: failed to delete remote config file: remote nothere has not existed\"]},\"data\":null}") ;;
    *) echo "got: $out"; exit 1 ;;
  esac'
row remotes "clean reports empty caches" --read-only --run 'set -e
  out=$(vantrel upgrade clean -p 2>/dev/null | tail -n 1)
  test "$out" = "{\"files\":{\"/persistent/ostree/debtree/cache\":[],\"/persistent/ostree/repo\":[],\"/sysroot/ostree/repo\":[]},\"total\":0}" || { echo "got: $out"; exit 1; }'

row remotes "check counts nothing when neither the query program nor apt plans anything" --read-only --run 'set -e
  out=$(vantrel upgrade check 2>/dev/null | tail -n 1)
  test "$out" = "Total count:0, Need download count: 0" || { echo "got: $out"; exit 1; }'
row remotes "a download-only run with a closed status descriptor still succeeds" --read-only --run 'set -e
  vantrel upgrade -d -s 9 9<&- >/dev/null 2>&1
  vantrel upgrade -d -s 5 5>/tmp/status >/dev/null 2>&1
  test ! -s /tmp/status'
convert=$build_dir/internal/subcmd/deb2ostree/deb2ostree-testcli
needs "$convert"
needs_command dpkg-deb dpkg-scanpackages apt-get python3
stdin "$convert"
# The package fixture in front of the script (the sandbox runs a script's text).
inside=$e2e_scripts/upgrade_install_inside.sh
[ "$want_suite" != upgrade ] || cat "$here/upgrade_fixture.sh" "$here/upgrade_install_inside.sh" >"$inside"
row full "deploy --backup, upgrade, finalize, reboot" --read-only --env CASE=full --script "$inside" \
  --reboot --script "$inside"
row fail "a failing package script" --env CASE=fail --script "$inside"
row kill "a killed run" --env CASE=kill --script "$inside"
row lock "two runs at once" --env CASE=lock --script "$inside"
row closed "a status reader that went away" --env CASE=closed --script "$inside"
row download "download only with a speed limit" --env CASE=download --script "$inside"
