#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script, three deployments, the first booted): the debug
# reports of `vantrel admin status --debug` on the sandbox's known trees. A listed deployment's
# detail is expected byte for byte, built here from its configuration; the booted one's live
# layer references are checked line by line. The reports are plain text also with --json, read
# /persistent whatever --persistent says, and the dry run of the collection changes nothing.
set -euo pipefail
data=/persistent/ostree/data
ovl=/persistent/overlay/data
list=$data/status.list
mapfile -t ids < <(sed -e '/:/d' -e '/^$/d' "$list")
[ "${#ids[@]}" -eq 3 ] && [ "${ids[0]}" = "$SANDBOX_BOOTED" ] || { echo "wants three deployments, the first booted"; exit 2; }

sysid() { tr -d '[:space:]' <"$data/$1/checkout/usr/share/vantrel/state/ostree-parent"; }
cfg() { sed -n "s/^$2=//p" "$data/$1/config"; }
layer_dir() {  # layer_dir REF OWNER PART
  case $1 in
    none | "") ;;
    default) echo "$ovl/$2/$3-upper" ;;
    default:*) echo "$ovl/${1#default:}/$3-upper" ;;
    *) echo "$ovl/layer-$1/$3" ;;
  esac
}

# The text form of a deployment that is not booted and whose four layer keys are all set.
detail() {
  local id=$1 sys up low oup olow d
  sys=$(sysid "$id") up=$(cfg "$id" upper) low=$(cfg "$id" lower) oup=$(cfg "$id" opt_upper) olow=$(cfg "$id" opt_lower)
  printf 'CfgUpper: %s\nCfgLower: %s\nCfgOptUpper: %s\nCfgOptLower: %s\n' "$up" "$low" "$oup" "$olow"
  printf 'OptUpperDir: %s\nOptLowerDirs:\n' "$(layer_dir "$oup" "$id" opt)"
  d=$(layer_dir "$olow" "$id" opt)
  [ -z "$d" ] || printf '  - %s\n' "$d"
  printf '  - %s\n' "$data/$id/checkout/opt" "/sysroot/ostree/deploy/orvane/deploy/$sys/opt"
  printf 'OptResolveError: \nUpperDir: %s\nLowerDirs:\n' "$(layer_dir "$up" "$id" usr)"
  d=$(layer_dir "$low" "$id" usr)
  [ -z "$d" ] || printf '  - %s\n' "$d"
  printf '  - %s\n' "$data/$id/checkout/usr" "/sysroot/ostree/deploy/orvane/deploy/$sys/usr"
  printf 'WorkDir: %s\nDataDeployID: %s\nSysDeployID: %s\nReplaceDeployID: %s\n' "$ovl/$id/usr-work" "$id" "$sys" \
    "$(cfg "$id" replace)"
  printf 'Time: %s\n' "$(date -d "@$(cfg "$id" time)" -R)"
  printf 'IsBooted: false\nIsRollbackBackup: false\nUpgradeFailed: false\nMergeModification: false\nPendingClean: false\n'
  printf 'OptSharedAcrossDeploys: %s\n\n' "$(cfg "$id" opt_shared_across_deploys)"
}

fails=0
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}
# report OUT ARG...: the report's stdout into OUT (exit status 0, nothing on stderr), and the same
# bytes with --json and with another --persistent.
report() {
  local out=$1
  shift
  vantrel admin status "$@" >"$out" 2>/tmp/err || { fail "$*: status $?"; cat /tmp/err; }
  [ ! -s /tmp/err ] || { fail "$*: stderr"; cat /tmp/err; }
  vantrel --json admin status --persistent /nowhere "$@" >"$out.json" 2>/tmp/err || fail "--json $*: status $?"
  cmp -s "$out" "$out.json" || { fail "--json --persistent /nowhere $*: other bytes"; diff "$out" "$out.json" || true; }
}
same() {  # same NAME WANTFILE GOTFILE
  cmp -s "$2" "$3" || { fail "$1"; diff "$2" "$3" || true; }
}

# A listed deployment, by position (also with blanks around it) and by its data deploy ID.
{ echo "Deploy detail:"; detail "${ids[1]}"; } >/tmp/want
for sel in "deploy:1" "deploy: 1 " "deploy:${ids[1]}"; do
  report /tmp/got -d "$sel"
  same "-d $sel" /tmp/want /tmp/got
done

# The booted deployment: the live layer references from its overlays.
report /tmp/booted -d booted
b=${ids[0]} owner=${ids[2]}
for line in "Booted deploy detail:" "RealUpper: $(cfg "$b" upper)" "RealLower: default" \
  "RealOptUpper: $(cfg "$b" opt_upper)" "RealOptLower: default:$owner" "UpperDir: $ovl/layer-$(cfg "$b" upper)/usr" \
  "  - $ovl/$b/usr-upper" "  - $data/$b/checkout/usr" "WorkDir: $ovl/$b/usr-work" "DataDeployID: $b" \
  "SysDeployID: $(sysid "$b")" "IsBooted: true" "OptUpperDir: $ovl/layer-$(cfg "$b" opt_upper)/opt"; do
  grep -qFx -- "$line" /tmp/booted || fail "booted: no line \"$line\""
done
[ "$(head -n1 /tmp/booted)" = "Booted deploy detail:" ] || fail "booted: first line"

# Refusals of the selector: out of range, and what is neither a position nor a data deploy ID.
for sel in "deploy:3" "deploy:../${ids[1]}" "deploy:/etc"; do
  if vantrel admin status -d "$sel" >/tmp/out 2>/tmp/err || [ -s /tmp/out ] || ! grep -q '^Error: ' /tmp/err; then
    fail "-d $sel is refused"
  fi
done
vantrel admin status -d expired >/tmp/out 2>/tmp/err && fail "expired without an expired entry"
[ "$(cat /tmp/err)" = "Error: no expired deploy" ] || { fail "no expired entry: message"; cat /tmp/err; }

# The second deployment expires: its detail under the expired heading, and last in "all".
cp "$list" /var/tmp/list.orig
printf '%s\n%s\nexpired:%s\n' "${ids[0]}" "${ids[2]}" "${ids[1]}" >"$list"
{ echo "Expired deploy detail:"; detail "${ids[1]}"; } >/tmp/want
report /tmp/got -d expired
same "-d expired" /tmp/want /tmp/got
report /tmp/all -d all
[ "$(grep -E '^(Booted|Deploy index [0-9]+|Expired) deploy detail:$|^Deploy index [0-9]+ detail:$' /tmp/all | tr '\n' '|')" = \
  "Booted deploy detail:|Deploy index 0 detail:|Deploy index 1 detail:|Expired deploy detail:|" ] ||
  { fail "all: the headings"; grep 'detail:$' /tmp/all; }
tail -c "$(wc -c </tmp/want)" /tmp/all >/tmp/all.tail
same "all: the expired detail last" /tmp/want /tmp/all.tail
head -c "$(wc -c </tmp/booted)" /tmp/all >/tmp/all.head
same "all: the booted detail first" /tmp/booted /tmp/all.head
cp /var/tmp/list.orig "$list"

# The modified report names every deployment and an unused layer.
mkdir -p "$ovl/layer-0123456789abcdef/usr"
report /tmp/mod -d modified
for id in "${ids[@]}"; do grep -qF "$id" /tmp/mod || fail "modified: no $id"; done
grep -qF "$ovl/layer-0123456789abcdef/usr" /tmp/mod || fail "modified: no unused layer"

# The dry run of the collection: nothing removed, not even what nothing references.
mkdir -p "$ovl/layer-fedcba9876543210/etc" "$data/$(printf '%064d' 5).0/checkout"
state() {
  find /persistent /boot/immutable /sysroot/ostree -xdev -printf '%p %y %s\n' | sort
  ostree refs --repo=/persistent/ostree/repo
  ostree refs --repo=/sysroot/ostree/repo
}
state >/tmp/before
report /tmp/gc -d gc
state >/tmp/after
same "gc dry run changes nothing" /tmp/before /tmp/after

[ "$fails" -eq 0 ]
