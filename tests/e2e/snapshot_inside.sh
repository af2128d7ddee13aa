#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the cases of `vantrel snapshot` named in CASES
# on snapshots laid out here as a create leaves them (refs in both repositories, a data
# directory, a list entry), judged by output bytes, exit status and the files and refs left.
# The shared helpers (inside_lib.sh) stand in front of this text.
export TZ=CST-8
sysrepo=/sysroot/ostree/repo
datarepo=/persistent/ostree/repo
snapdir=/persistent/ostree/snapshot
list=$snapdir/setting.conf
nl=$'\n'

# want NAME STATUS STDOUT STDERR COMMAND...: exact bytes on both and the exit status.
want() {
  local name=$1 status=$2 out=$3 err=$4
  shift 4
  local rc=0
  "$@" >/tmp/out 2>/tmp/err || rc=$?
  if [ "$rc" -ne "$status" ] || [ "$(cat /tmp/out; echo .)" != "$out." ] || [ "$(cat /tmp/err; echo .)" != "$err." ]; then
    echo "FAIL $name: $* (status $rc)"
    echo "--- stdout:"; cat /tmp/out; echo "--- want:"; printf '%s' "$out"
    echo "--- stderr:"; cat /tmp/err; echo "--- want:"; printf '%s' "$err"
    fails=$((fails + 1))
  fi
}
refs() { ostree refs --repo="$1" --list snapshot 2>/dev/null | sort | tr '\n' ' '; }

sys=$(ostree rev-parse --repo=$sysrepo deployment/0/0)
data=$(ostree rev-parse --repo=$datarepo deployment/0/0)
# snap ID [increment]: the refs and the data directory of one snapshot.
snap() {
  ostree refs --repo=$sysrepo --create="snapshot/$1" "$sys"
  ostree refs --repo=$datarepo --create="snapshot/$1" "$data"
  [ "${2:-}" != increment ] || ostree refs --repo=$datarepo --create="snapshot/$1-increment" "$data"
  mkdir -p "$snapdir/$1/extra/var"
}

A=aaaa000000000001
B=bbbb000000000002
C=cccc000000000003
setup() {
  rm -rf "$snapdir"
  mkdir -p "$snapdir"
  snap $A increment
  snap $B
  # The in-memory layout, numeric times, IDs out of serial order.
  printf '%s' '{"version":2,"snapshots":{"bbbb000000000002":{"serial":2,"name":"second & more","desc":"two","isIncremental":false,"supportsOptShared":true,"time":1709259691},"aaaa000000000001":{"serial":1,"name":"a name of 25 characters!","desc":"one","isIncremental":true,"supportsOptShared":true,"time":1709259630}}}' >"$list"
}

entryA() {  # NAME DESC: entry A in the written layout
  printf '    "aaaa000000000001": {\n      "serial": 1,\n      "name": "%s",\n      "desc": "%s",\n      "isIncremental": true,\n      "supportsOptShared": true,\n      "time": "2024-03-01 10:20:30",\n      "timestamp": 1709259630\n    }' "$1" "$2"
}
entryB='    "bbbb000000000002": {
      "serial": 2,
      "name": "second \u0026 more",
      "desc": "two",
      "isIncremental": false,
      "supportsOptShared": true,
      "time": "2024-03-01 10:21:31",
      "timestamp": 1709259691
    }'
ok='{"code":0,"message":"success","error":null,"data":null}'
notfound='{"code":1,"message":"failed","error":{"code":"010005","message":["snapshot ID does not exist."]},"data":"nothere"}'

case_listing() {
  setup
  want "list" 0 "ID               Name                 Time                 Desc
aaaa000000000001 a name of 25 charact 2024-03-01 10:20:30  one
bbbb000000000002 second & more        2024-03-01 10:21:31  two
" "" vantrel snapshot list
  want "list json" 0 '{"code":0,"message":"success","error":null,"data":{"version":2,"snapshot_list":[{"id":"aaaa000000000001","name":"a name of 25 characters!","desc":"one","time":1709259630,"supportsOptShared":true},{"id":"bbbb000000000002","name":"second \u0026 more","desc":"two","time":1709259691,"supportsOptShared":true}]}}'"$nl" \
    "" vantrel --json snapshot list
  want "show" 0 "ID  : bbbb000000000002
Name: second & more
Time: 2024-03-01 10:21:31
Desc: two
SupportsOptShared: true
" "" vantrel snapshot show $B
  want "show json" 0 '{"code":0,"message":"success","error":null,"data":{"version":2,"id":"aaaa000000000001","name":"a name of 25 characters!","desc":"one","time":1709259630,"supportsOptShared":true}}'"$nl" \
    "" vantrel -j snapshot show $A
  want "show unknown" 1 "" "Error: snapshot ID does not exist.$nl" vantrel snapshot show nothere
  want "show unknown json" 1 "$notfound$nl" "" vantrel -j snapshot show nothere
  # The readers change nothing.
  is "list file untouched by readers" grep -q '"version":2' "$list"
  is "no history entry from readers" test ! -e /var/log/vantrel/history.log

  # An empty list: nothing at all, also in JSON mode; an empty list file is shown as empty,
  # with a warning in the log.
  printf '{"version":2,"snapshots":null}' >"$list"
  want "empty list" 0 "" "" vantrel snapshot list
  want "empty list json" 0 "" "" vantrel -j snapshot list
  : >"$list"
  want "empty file" 0 "" "" vantrel snapshot list
  vantrel -v snapshot list >/tmp/out 2>/tmp/err
  is "empty file warned" grep -q '^<warning> config.cpp:[0-9]*: Snapshot list /persistent/ostree/snapshot/setting.conf is empty, no snapshot is listed$' /tmp/err
  is "empty file warned, nothing printed" test ! -s /tmp/out
}

case_changes() {
  setup
  want "modify" 0 "Snapshot modified successfully$nl" "" vantrel snapshot modify $A "New Name" "New <Description>"
  want "modify unknown" 1 "" "Error: failed to modify snapshot: snapshot ID does not exist.$nl" vantrel snapshot modify nothere a b
  want "modify list file" 0 "{
  \"version\": 1,
  \"snapshots\": {
$(entryA "New Name" 'New \u003cDescription\u003e'),
$entryB
  }
}" "" cat "$list"
  is "modify history" grep -qx "Commandline: vantrel snapshot modify $A New Name New <Description>" /var/log/vantrel/history.log
  is "one history entry" test "$(grep -c '^Start-Date: ' /var/log/vantrel/history.log)" = 1
  is "modify leaves no temporary file" test "$(ls "$snapdir" | tr '\n' ' ')" = "$A $B setting.conf "

  # A modify of a snapshot whose system ref is gone: refused with 010004, still listed.
  ostree refs --repo=$sysrepo --delete "snapshot/$B"
  want "modify invalid json" 1 '{"code":1,"message":"failed","error":{"code":"010004","message":["snapshot validation failed."]},"data":"bbbb000000000002"}'"$nl" \
    "" vantrel -j snapshot modify $B x y
  is "invalid still listed" grep -q "\"$B\"" "$list"
  ostree refs --repo=$sysrepo --create="snapshot/$B" "$sys"

  # Orphans that no entry accounts for.
  snap $C increment
  ostree refs --repo=$datarepo --create="snapshot/dddd000000000004-increment" "$data"
  echo "a plain file stays" >"$snapdir/notes"
  want "delete unknown" 1 "" "Error: failed to delete snapshot: snapshot ID does not exist.$nl" vantrel snapshot delete nothere
  is "orphan refs gone, listed refs kept (system)" test "$(refs $sysrepo)" = "snapshot/$A snapshot/$B "
  is "orphan refs gone, listed refs kept (data)" test "$(refs $datarepo)" = "snapshot/$A snapshot/$A-increment snapshot/$B "
  is "orphan directory gone" test ! -e "$snapdir/$C"
  is "plain file kept" test -f "$snapdir/notes"
  want "delete unknown json" 1 "$notfound$nl" "" vantrel -j snapshot delete nothere

  want "delete" 0 "Snapshot deleted successfully, ID: $B$nl$nl" "" vantrel snapshot delete $B
  is "deleted refs gone (system)" test "$(refs $sysrepo)" = "snapshot/$A "
  is "deleted refs gone (data)" test "$(refs $datarepo)" = "snapshot/$A snapshot/$A-increment "
  is "deleted directory gone" test ! -e "$snapdir/$B"
  want "delete list file" 0 "{
  \"version\": 1,
  \"snapshots\": {
$(entryA "New Name" 'New \u003cDescription\u003e')
  }
}" "" cat "$list"
  want "delete json" 0 "$ok$nl" "" vantrel --json snapshot delete $A
  is "all refs gone" test -z "$(refs $sysrepo)$(refs $datarepo)"
  is "deployment refs kept" test "$(ostree refs --repo=$sysrepo)" = deployment/0/0
  want "empty list written" 0 '{
  "version": 1,
  "snapshots": {}
}' "" cat "$list"
  is "history of three changes" test "$(grep -c '^Start-Date: ' /var/log/vantrel/history.log)" = 3

  # An existing list that lost its content is refused by every writer; nothing is removed.
  setup
  printf '\n' >"$list"
  empty="snapshot list $list is empty, but snapshots are stored: $A $B; nothing is changed. Restore the list, or delete the refs snapshot/<ID> in /sysroot/ostree/repo and /persistent/ostree/repo and the directories <ID> in /persistent/ostree/snapshot to drop them"
  want "delete with an empty list" 1 "" \
    "Error: failed to delete snapshot: failed to read snapshot config: $list, err: $empty$nl" vantrel snapshot delete $A
  want "modify with an empty list" 1 "" "Error: failed to modify snapshot: $empty$nl" vantrel snapshot modify $A x y
  want "create with an empty list" 1 "" "Error: failed to create snapshot: $empty$nl" vantrel snapshot create n d
  is "refs of the lost list kept (system)" test "$(refs $sysrepo)" = "snapshot/$A snapshot/$B "
  is "refs of the lost list kept (data)" test "$(refs $datarepo)" = "snapshot/$A snapshot/$A-increment snapshot/$B "
  is "data directories kept" test -d "$snapdir/$A" -a -d "$snapdir/$B"
  is "empty list left as it was" test "$(od -An -c "$list" | tr -d ' ')" = '\n'
}

case_rules() {
  setup
  want "list with an argument" 1 "" "Error: unknown command \"a\" for \"vantrel snapshot list\"$nl" vantrel snapshot list a
  want "show without ID" 1 "" "Error: accepts 1 arg(s), received 0$nl" vantrel --json snapshot show
  want "modify with two" 1 "" "Error: accepts 3 arg(s), received 2$nl" vantrel snapshot modify a b
  want "delete with two" 1 "" "Error: accepts 1 arg(s), received 2$nl" vantrel snapshot delete a b
  want "create with three" 1 "" "Error: accepts at most 2 arg(s), received 3$nl" vantrel snapshot create a b c
  want "create with one" 1 "" "Error: name and description are required$nl" vantrel snapshot create a
  want "create with one json" 1 '{"code":1,"message":"failed","error":{"code":"000003","message":["operation failed, please try again.","Error: name and description are required"]},"data":null}'"$nl" \
    "" vantrel -j snapshot create a
  rc=0
  vantrel snapshot >/tmp/out 2>/tmp/err || rc=$?
  is "bare snapshot" test "$rc" = 1 -a ! -s /tmp/out
  is "bare snapshot usage" grep -q '^Usage:' /tmp/err
  is "bare snapshot error" test "$(tail -n1 /tmp/err)" = "Error: subcommand is required"
  is "no history entry from refusals" test ! -e /var/log/vantrel/history.log
}

# With the writable layer applied as an overlay (the sandbox's --writable-marker).
case_guard() {
  setup
  want "create refused" 1 "" "Error: operation not supported.$nl" vantrel snapshot create n d
  want "create refused json" 1 '{"code":1,"message":"failed","error":{"code":"000004","message":["operation not supported."]},"data":null}'"$nl" \
    "" vantrel --json snapshot create n d
  want "delete refused" 1 "" "Error: operation not supported. The system currently has a writable layer overlay.
Please disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.$nl" vantrel snapshot delete $A
  want "delete refused json" 1 '{"code":1,"message":"failed","error":{"code":"000004","message":["operation not supported.","The system currently has a writable layer overlay.\nPlease disable this feature and '"'reboot'"' system first (See: '"'tarnwick disable'"'), then rerun this command."]},"data":null}'"$nl" \
    "" vantrel -j snapshot delete $A
  # Argument rules come before the guard.
  want "rules before the guard" 1 "" "Error: accepts 1 arg(s), received 0$nl" vantrel snapshot delete
  is "nothing deleted" test "$(refs $sysrepo)" = "snapshot/$A snapshot/$B "
  want "list still works" 0 "ID               Name                 Time                 Desc
aaaa000000000001 a name of 25 charact 2024-03-01 10:20:30  one
bbbb000000000002 second & more        2024-03-01 10:21:31  two
" "" vantrel snapshot list
  want "modify still works" 0 "$ok$nl" "" vantrel -j snapshot modify $B x y
}

# The trees read-only as on a running system: the changing commands remount them in a private
# namespace of their own; a reader with no list yet shows no snapshots.
case_readonly() {
  want "list with no list file" 0 "" "" vantrel snapshot list
  want "show with no list file" 1 "" "Error: snapshot ID does not exist.$nl" vantrel snapshot show $A
  want "modify with no list file" 1 "" "Error: failed to modify snapshot: snapshot ID does not exist.$nl" vantrel snapshot modify $A a b
  is "the list file was made by modify" test "$(cat "$list")" = '{"version":2,"snapshots":null}'
  want "delete unknown" 1 "" "Error: failed to delete snapshot: snapshot ID does not exist.$nl" vantrel snapshot delete $A
  is "still read-only here" findmnt -n -o OPTIONS /persistent/ostree | grep -q '^ro'
}

for c in $CASES; do "case_$c"; done
[ "$fails" -eq 0 ]
