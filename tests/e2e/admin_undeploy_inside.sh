#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the `vantrel admin undeploy` case named in CASE
# on the sandbox's deployments, judged by the status list bytes, the menu and its generator's
# log, the kernels in /boot and /boot/immutable, the refs of the three repositories, the data
# directories, the history log, standard output and the exit status. Exits non-zero, showing
# what differs, when something is not as expected.
set -euo pipefail
data=/persistent/ostree/data
list=$data/status.list
bootrepo=/boot/immutable/repo
marker=/boot/immutable/.kernel-sync-pending
nl=$'\n'

mapfile -t ids < <(sed -e 's/[[:space:]]//g' -e '/^$/d' -e '/:/d' "$list")
booted=$SANDBOX_BOOTED

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# The state a refused or failed undeploy must leave: list, menu, refs, kernels, trees.
state() {
  cat "$list"
  echo "--- menu"
  cat /boot/grub/grub.cfg
  for repo in /persistent/ostree/repo /sysroot/ostree/repo "$bootrepo"; do
    echo "--- refs $repo"
    ostree refs --repo="$repo" | sort | while read -r ref; do echo "$ref $(ostree rev-parse --repo="$repo" "$ref")"; done
  done
  echo "--- trees"
  ls -A "$data" /boot/immutable /persistent/overlay/data /sysroot/ostree/deploy/orvane/deploy | grep -vx lock
  echo "--- kernels"
  (cd /boot && md5sum -- *-* | sort)
  for d in /boot/immutable/*.*; do (cd "$d" && md5sum -- * | sed "s|^|${d##*/} |" | sort); done
}

# run_undeploy OUT-FILE ERR-FILE ARG...: the exit status in $rc.
run_undeploy() {
  local out=$1 err=$2
  shift 2
  rc=0
  vantrel "$@" >"$out" 2>"$err" || rc=$?
}

# refused NAME WANT-ERROR ARG...: exit status 1, the error line (a pattern) on stderr, nothing on
# stdout but the envelope in JSON mode, the state unchanged, no history entry.
refused() {
  local name=$1 want=$2
  shift 2
  local before history_before
  before=$(state)
  history_before=$(cat /var/log/vantrel/history.log 2>/dev/null || true)
  run_undeploy /tmp/out /tmp/err "$@"
  local want_out="" err_line
  err_line=$(grep "^Error: " /tmp/err | tail -n1 || true)
  if [ "$1" = --json ]; then
    err_line=$want
    want_out="{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, please try again.\",\"$want\"]},\"data\":null}"
  fi
  # shellcheck disable=SC2053
  if [ "$rc" -ne 1 ] || [ "$(cat /tmp/out)" != "$want_out" ] || [[ "$err_line" != $want ]]; then
    fail "$name: status $rc"
    cat /tmp/out /tmp/err
  fi
  [ "$(state)" = "$before" ] || { fail "$name: state changed"; diff <(echo "$before") <(state) || true; }
  [ "$(cat /var/log/vantrel/history.log 2>/dev/null || true)" = "$history_before" ] || fail "$name: history written"
  ! ls "$data"/status.list-* >/dev/null 2>&1 || fail "$name: pending list left"
}

# succeeded NAME INDEX ARG...: exit status 0 and exactly the success line on stdout.
succeeded() {
  local name=$1 index=$2
  shift 2
  run_undeploy /tmp/out /tmp/err "$@"
  if [ "$rc" -ne 0 ] || [ "$(cat /tmp/out; echo .)" != "Undeploy index $index successfully.$nl." ]; then
    fail "$name: status $rc"
    cat /tmp/out /tmp/err
  fi
  ! ls "$data"/status.list-* /boot/grub/grub.cfg-* >/dev/null 2>&1 || fail "$name: temporary files left"
  [ ! -e "$marker" ] || fail "$name: kernel sync marker left"
}

# expect_list ID...: the status list bytes, the menu entries in that order, one generation of
# deployment refs naming them in both repositories, and only their kernel directories and
# boot refs.
expect_list() {
  local want="" menu="" i=0 id
  for id in "$@"; do want+="$id$nl"; done
  [ "$(cat "$list"; echo .)" = "$want." ] || { fail "status list"; cat "$list"; }
  menu=$(sed -n "s/^menuentry 'Orvane (\(.*\))'.*/\1/p" /boot/grub/grub.cfg)
  [ "$menu$nl" = "$want" ] || { fail "menu entries"; cat /boot/grub/grub.cfg; }
  tail -n1 /var/log/standins/grub-mkconfig.log | grep -q "ORVANE_IMMUTABLE_STATUS_LIST_FILE=$data/status.list-" ||
    fail "menu not generated from a pending list"
  local majors
  majors=$(ostree refs --repo=/persistent/ostree/repo | sed -n 's|^deployment/\([0-9]*\)/.*|\1|p' | sort -u)
  [ "$(echo "$majors" | wc -l)" = 1 ] || fail "deployment ref generations: $majors"
  local want_refs="" got_refs sys
  for id in "$@"; do
    sys=$(tr -d '[:space:]' <"$data/$id/checkout/usr/share/vantrel/state/ostree-parent")
    want_refs+="deployment/$majors/$i ${id%.*} ${sys%.*}$nl"
    i=$((i + 1))
  done
  if ! grep -qxF "$booted" <<<"$(printf '%s\n' "$@")"; then
    sys=$(tr -d '[:space:]' <"$data/$booted/checkout/usr/share/vantrel/state/ostree-parent")
    want_refs+="deployment/$majors/booted ${booted%.*} ${sys%.*}$nl"
  fi
  got_refs=$(ostree refs --repo=/persistent/ostree/repo | grep '^deployment/' | sort | while read -r ref; do
    echo "$ref $(ostree rev-parse --repo=/persistent/ostree/repo "$ref") $(ostree rev-parse --repo=/sysroot/ostree/repo "$ref")"
  done)
  [ "$got_refs$nl" = "$(printf '%s' "$want_refs" | sort)$nl" ] || { fail "deployment refs"; echo "$got_refs"; }
  # Kernel directories and data deployments: the listed ones and the booted one.
  local keep
  keep=$( (printf '%s\n' "$@"; echo "$booted") | sort -u)
  [ "$(ls /boot/immutable | grep -v -e '^repo$' -e '^lock$' | sort)" = "$keep" ] || { fail "kernel directories"; ls /boot/immutable; }
  [ "$(ostree refs --repo="$bootrepo" | sed 's|^boot/||' | sort)" = "$keep" ] || { fail "boot refs"; ostree refs --repo="$bootrepo"; }
  [ "$(ls "$data" | grep -v '^status.list$' | sort)" = "$keep" ] || { fail "data deployments"; ls "$data"; }
}

# /boot holds exactly the kernel set of /boot/immutable/ID.
expect_boot_kernels() {
  local got want
  got=$(cd /boot && md5sum -- *-* | sort)
  want=$(cd "/boot/immutable/$1" && md5sum -- * | sort)
  [ "$got" = "$want" ] || { fail "/boot is not the kernel set of $1"; echo "$got"; echo "want:"; echo "$want"; }
}

# give_kernel ID VERSION: a kernel set of its own for a deployment, in its checkout's boot and
# as its kernel directory committed to the boot repository.
give_kernel() {
  local id=$1 v=$2 k=/tmp/kernel-$2 f
  mkdir -p "$k"
  for f in initrd.img vmlinuz config System.map; do echo "$f $v of $id" >"$k/$f-$v"; done
  rm -rf "$data/$id/checkout/boot"
  mkdir -m 0700 "$data/$id/checkout/boot"
  cp -a "$k/." "$data/$id/checkout/boot/"
  ostree commit --repo="$bootrepo" -b "boot/$id" --subject=/boot --tree=dir="$k" >/dev/null
  rm -rf "/boot/immutable/$id"
  ostree checkout --repo="$bootrepo" -H "boot/$id" "/boot/immutable/$id"
}

history_has() { grep -qx "Deploy: $1" /var/log/vantrel/history.log || fail "no history entry for $1"; }

err="Error: failed to undeploy OS: failed to undeploy:"
case $CASE in
middle)
  # Four deployments, the fourth made the expired one.
  printf '%s\n%s\n%s\nexpired:%s\n' "${ids[0]}" "${ids[1]}" "${ids[2]}" "${ids[3]}" >"$list"
  refused "the expired one" "$err invalid deployment ID or index \"${ids[3]}\"" admin undeploy "${ids[3]}"
  refused "the booted one by index" "$err cannot undeploy the current deployment" admin undeploy 0
  refused "the booted one by ID" "$err cannot undeploy the current deployment" --json admin undeploy "$booted"
  refused "an index out of range" "$err deployment index \"3\" out of range" admin undeploy 3
  refused "not a number" "$err invalid deployment ID or index \"x1\"" admin undeploy x1
  kernels_before=$(cd /boot && md5sum -- *-*)
  succeeded "a middle entry by index" 1 admin undeploy 01
  expect_list "${ids[0]}" "${ids[2]}"
  history_has "${ids[1]}"
  [ "$(cd /boot && md5sum -- *-*)" = "$kernels_before" ] || fail "/boot changed"
  # The garbage collection took the undeployed and the expired deployment everywhere.
  for id in "${ids[1]}" "${ids[3]}"; do
    [ ! -e "/persistent/overlay/data/$id" ] || fail "overlay directory of $id left"
    ! ostree show --repo=/persistent/ostree/repo "${id%.*}" >/dev/null 2>&1 || fail "data commit of $id left"
  done
  taken=$(grep -c '"method":"Inhibit","args":\["shutdown","vantrel","Undeploy system","block"\]' /var/log/standins/bus.log || true)
  released=$(grep -c '"event":"released"' /var/log/standins/bus.log || true)
  { [ "$taken" -gt 0 ] && [ "$taken" = "$released" ]; } || fail "inhibitors: $taken taken, $released released"
  succeeded "the last entry by ID in JSON mode" 1 --json admin undeploy "${ids[2]}"
  expect_list "${ids[0]}"
  refused "the last visible one" "$err cannot undeploy the current deployment" admin undeploy 0
  ;;
default)
  # A rollback boot into the second entry; the default is another deployment.
  give_kernel "${ids[1]}" 6.2.0-second
  expect_boot_kernels "${ids[0]}"
  succeeded "the default by ID" 0 admin undeploy "${ids[0]}"
  expect_list "${ids[1]}" "${ids[2]}"
  expect_boot_kernels "${ids[1]}"
  history_has "${ids[0]}"
  refused "the booted default" "$err cannot undeploy the current deployment" admin undeploy 0
  succeeded "the second by index" 1 admin undeploy 1
  expect_list "${ids[1]}"
  expect_boot_kernels "${ids[1]}"
  ;;
repair)
  # The next default's kernel directory is gone, and so is its boot ref: it comes back from the
  # deployment's checkout before /boot takes its kernels.
  give_kernel "${ids[1]}" 6.3.0-repaired
  rm -rf "/boot/immutable/${ids[1]}"
  ostree refs --repo="$bootrepo" --delete "boot/${ids[1]}"
  # The third's kernel directory is only gone: its boot ref brings it back when it becomes the default.
  give_kernel "${ids[2]}" 6.4.0-third
  third_ref=$(ostree rev-parse --repo="$bootrepo" "boot/${ids[2]}")
  succeeded "the default whose successor lost its kernels" 0 admin undeploy 0
  expect_list "${ids[1]}" "${ids[2]}"
  [ "$(cat "/boot/immutable/${ids[1]}/vmlinuz-6.3.0-repaired")" = "vmlinuz 6.3.0-repaired of ${ids[1]}" ] ||
    fail "kernel directory not rebuilt from the checkout"
  expect_boot_kernels "${ids[1]}"
  rm -rf "/boot/immutable/${ids[2]}"
  succeeded "the next default" 0 admin undeploy 0
  expect_list "${ids[2]}"
  [ "$(ostree rev-parse --repo="$bootrepo" "boot/${ids[2]}")" = "$third_ref" ] || fail "boot ref recommitted"
  expect_boot_kernels "${ids[2]}"
  ;;
fail)
  # A failing menu generator: everything stays, then the same undeploy succeeds.
  echo "grub-mkconfig: broken" >/var/log/standins/grub-mkconfig.fail
  refused "with a failing generator (middle)" "$err failed to update grub: failed to run grub-mkconfig: *" \
    admin undeploy 2
  refused "with a failing generator (default)" "$err failed to update grub: failed to run grub-mkconfig: *" \
    admin undeploy 0
  [ ! -e "$marker" ] || fail "kernel sync marker left"
  rm /var/log/standins/grub-mkconfig.fail
  succeeded "after the generator is mended" 2 admin undeploy 2
  expect_list "${ids[0]}" "${ids[1]}"
  ;;
hidden)
  # The booted deployment (the third) no longer listed: index 0 addresses the listed default.
  printf '%s\n%s\n' "${ids[0]}" "${ids[1]}" >"$list"
  give_kernel "${ids[1]}" 6.5.0-next
  succeeded "index 0 beside a hidden booted entry" 0 admin undeploy 0
  expect_list "${ids[1]}"
  expect_boot_kernels "${ids[1]}"
  [ -d "$data/$booted/checkout" ] || fail "the booted deployment was collected"
  refused "the last visible one" "$err cannot undeploy the last visible deployment" admin undeploy 0
  ;;
damaged-list)
  # A status list damaged in ways a cut-off write, a full disk or a hand edit leave it: no
  # changing command runs (nothing changes, every deployment stays), and the status says why.
  good=$(cat "$list"; echo .)
  good=${good%.}
  mapfile -t others < <(printf '%s\n' "${ids[@]}" | grep -vxF "$booted" | sort)
  damaged="damaged status list $list:"
  forms=(
    "cut off in the second line|${good:0:100}|$damaged line 2: \"${ids[1]:0:33}\" is not a deploy ID"
    "a line that is no ID|${ids[0]}${nl}garbage${nl}${ids[2]}${nl}|$damaged line 2: \"garbage\" is not a deploy ID"
    "an expired line cut off|${ids[0]}${nl}${ids[1]}${nl}expired:${ids[2]:0:9}|$damaged line 3: \"expired:${ids[2]:0:9}\" names no expired deploy ID"
    "empty||$damaged it names no deployment, but $data holds the deployments ${others[*]}; write the IDs of those to keep into it, one a line, the default first"
  )
  for form in "${forms[@]}"; do
    name=${form%%|*} rest=${form#*|}
    content=${rest%%|*} why=${rest#*|}
    printf '%s' "$content" >"$list"
    refused "deploy on a list $name" "Error: failed to setup command execution environment: $why" admin deploy
    refused "undeploy on a list $name" "Error: failed to setup command execution environment: $why" admin undeploy 1
    refused "rollback on a list $name" "Error: failed to setup command execution environment: $why" admin rollback 1
    rc=0
    vantrel admin status >/tmp/out 2>/tmp/err || rc=$?
    [ "$rc" = 1 ] && [ ! -s /tmp/out ] &&
      [ "$(cat /tmp/err)" = "Error: failed to get status of system deployments: failed to get admin status: failed to read admin status: $why" ] ||
      { fail "status on a list $name: status $rc"; cat /tmp/out /tmp/err; }
    [ "$(cat "$list"; echo .)" = "$content." ] || fail "list $name changed"
    for id in "${ids[@]}"; do
      [ -d "$data/$id/checkout/usr" ] && [ -d "/boot/immutable/$id" ] && [ -d "/persistent/overlay/data/$id/usr-upper" ] ||
        fail "$id lost after the commands on a list $name"
    done
  done
  # Put back, the list works again.
  printf '%s' "$good" >"$list"
  succeeded "undeploy on the mended list" 2 admin undeploy 2
  ;;
layer-ref)
  # A configuration whose layer reference leads out of the overlay data directory is refused
  # wherever it would become a directory; no file outside is touched.
  mkdir -p /root/canary/usr /root/canary/etc
  echo canary >/root/canary/usr/file
  cfg=$data/${ids[1]}/config
  cp "$cfg" /tmp/config.good
  sed -i 's|^upper=.*|upper=../../../../root/canary|' "$cfg"
  why="failed to load config file $cfg: invalid layer reference \"../../../../root/canary\" of key \"upper\""
  run_undeploy /tmp/out /tmp/err admin rollback 1
  [ "$rc" = 1 ] && [ ! -s /tmp/out ] && [ "$(cat /tmp/err)" = "Warning: failed to load deploy config: $why${nl}Error: failed to load promoted deploy config for rollback: failed to load deploy config ${ids[1]}: $why" ] ||
    { fail "rollback to a deployment with an escaping layer: status $rc"; cat /tmp/out /tmp/err; }
  [ "$(cat /root/canary/usr/file)" = canary ] && [ "$(ls -A /root/canary)" = "etc${nl}usr" ] || fail "canary touched"
  [ "$(cat "$list")" = "$(printf '%s\n' "${ids[@]}")" ] || { fail "list changed by the refused rollback"; cat "$list"; }
  for id in "${ids[@]}"; do
    [ -d "$data/$id/checkout/usr" ] && [ -d "/boot/immutable/$id" ] || fail "$id lost after the refused rollback"
  done
  cp /tmp/config.good "$cfg"
  ;;
unreadable-config)
  # The configuration of a deployment that is not the booted one cannot be read (a directory,
  # a FIFO, a link, too large): the status lists it with a warning naming the file, a deploy
  # goes on, and the deployment can be undeployed.
  victim=${ids[2]}
  cfg=$data/$victim/config
  cp "$cfg" /tmp/config.good
  # The records as before, the victim's time and version unknown.
  json_want=$(vantrel --json admin status | sed -E \
    -e "s/(\"CommitIDIdx\":\"$victim\"[^}]*\"Time\":)[0-9]+/\\10/" \
    -e "s/(\"CommitIDIdx\":\"$victim\"[^}]*\"SystemVersion\":)\"[^\"]*\"/\\1\"\"/")
  grep -qF "\"CommitIDIdx\":\"$victim\"" <<<"$json_want" || fail "no JSON record of $victim"
  kinds=("directory|is a directory" "fifo|not a regular file" "link|is a symbolic link, refused"
    "large|file is larger than 16777216 bytes")
  for kind in "${kinds[@]}"; do
    k=${kind%%|*} why=${kind#*|}
    rm -rf "$cfg"
    case $k in
      directory) mkdir "$cfg" ;;
      fifo) mkfifo "$cfg" ;;
      link) ln -s /tmp/config.good "$cfg" ;;
      large) cp /tmp/config.good "$cfg"; truncate -s 16777217 "$cfg" ;;
    esac
    verb=read; [ "$k" != link ] || verb=open
    warning="Warning: failed to load deploy config: failed to load config file $cfg: $verb $cfg: $why"
    rc=0
    timeout 60 vantrel admin status >/tmp/out 2>/tmp/err || rc=$?
    [ "$rc" = 0 ] && [ "$(cat /tmp/err)" = "$warning" ] && grep -qF "$victim" /tmp/out ||
      { fail "status with a config that is a $k: status $rc"; cat /tmp/out /tmp/err; }
    rc=0
    timeout 60 vantrel --json admin status >/tmp/out 2>/tmp/err || rc=$?
    [ "$rc" = 0 ] && [ "$(cat /tmp/err)" = "$warning" ] || { fail "JSON status with a config that is a $k: status $rc"; cat /tmp/err; }
    [ "$(cat /tmp/out)" = "$json_want" ] || { fail "JSON records of a config that is a $k"; cat /tmp/out; echo "want:"; echo "$json_want"; }
  done
  succeeded "undeploy of the deployment whose config is too large" 2 admin undeploy 2
  expect_list "${ids[0]}" "${ids[1]}"
  # A deploy beside a deployment whose config is a FIFO: it goes on, and the collection keeps
  # that deployment's layers, which it cannot tell the use of.
  cfg=$data/${ids[1]}/config
  rm -f "$cfg"
  mkfifo "$cfg"
  rc=0
  timeout 200 vantrel admin deploy >/tmp/out 2>/tmp/err || rc=$?
  [ "$rc" = 0 ] && grep -qx "Deploy successfully." /tmp/out &&
    grep -qxF "Warning: failed to load deploy config: failed to load config file $cfg: read $cfg: not a regular file" /tmp/err ||
    { fail "deploy beside a config that is a FIFO: status $rc"; cat /tmp/out /tmp/err; }
  [ -p "$cfg" ] && [ -d "$data/${ids[1]}/checkout/usr" ] && [ -d "/persistent/overlay/data/${ids[1]}/usr-upper" ] ||
    fail "deployment with a FIFO config lost"
  [ "$(sed -n 2p "$list")" = "${ids[0]}" ] || { fail "status list after the deploy"; cat "$list"; }
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac
[ "$fails" -eq 0 ]
