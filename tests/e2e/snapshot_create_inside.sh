#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): `vantrel snapshot create` of the booted
# installation with modified layers, its progress lines read from a pipe, then list, show and
# delete of what it made, on a list file that starts empty. A descriptor the caller did not
# pass receives nothing.
# The shared helpers (inside_lib.sh) stand in front of this text.
sysrepo=/sysroot/ostree/repo
datarepo=/persistent/ostree/repo
snapdir=/persistent/ostree/snapshot

no_descriptor() {
  # Without a passed descriptor nothing is written anywhere, whichever number is named: the
  # program's own files (its lock file, its log socket) may have those numbers.
  for n in 3 4 5 6 7 8; do
    vantrel snapshot create -s "$n" "no-fd-$n" "" 3>&- >/dev/null 2>/tmp/err-$n || true
    is "no descriptor $n: no crash" test -z "$(grep -v '^Error: ' /tmp/err-$n || true)"
  done
  is "the lock file received nothing" test ! -s /var/lib/vantrel/lock
}

# What the installer ships: extra /var paths that travel with a snapshot.
mkdir -p /etc/vantrel/extra-backup.conf.d /var/lib/e2e-extra
echo /var/lib/e2e-extra >/etc/vantrel/extra-backup.conf.d/e2e.conf
echo kept >/var/lib/e2e-extra/state
# Modified layers of the booted deployment.
echo modified >/etc/e2e-modified
mkdir -p /opt/e2e && echo opt >/opt/e2e/file

# An empty list file is an empty list to every command: the first snapshot below is made on it.
mkdir -p $snapdir && : >$snapdir/setting.conf
is "empty list: list" test -z "$(vantrel snapshot list)"
is "empty list: show of an unknown ID" test "$(vantrel --json snapshot show 1111222233334444 | grep -c '"code":"010005"')" = 1
is "empty list: delete of an unknown ID" test "$(vantrel --json snapshot delete 1111222233334444 | grep -c '"code":"010005"')" = 1

# The progress lines through a pipe.
{
  rc=0
  vantrel snapshot create "first" "one" 3>&1 >/tmp/out 2>/tmp/err || rc=$?
  echo $rc >/tmp/rc
} | cat >/tmp/progress
is "create status" test "$(cat /tmp/rc)" = 0
id=$(sed -n 's/^Snapshot created successfully, ID: \([0-9a-f]\{16\}\)$/\1/p' /tmp/out)
is "create answer" test -n "$id" -a "$(wc -l </tmp/out)" = 1
is "create stderr" test ! -s /tmp/err
is "progress starts at 0" test "$(head -n1 /tmp/progress)" = '{"progress":0,"description":"Starting snapshot creation"}'
is "progress ends at 100" test "$(tail -n1 /tmp/progress)" = '{"progress":100,"description":"Snapshot creation completed"}'
is "progress extra files" grep -qx '{"progress":85,"description":"Backing up extra var files"}' /tmp/progress
is "progress list" grep -qx '{"progress":90,"description":"Writing snapshot config"}' /tmp/progress
is "progress rises" test "$(sed 's/^{"progress":\([0-9]*\),.*/\1/' /tmp/progress | sort -n -c && echo ok)" = ok

is "snapshot ref in the system repository" ostree rev-parse --repo=$sysrepo "snapshot/$id" >/dev/null
is "snapshot ref in the data repository" ostree rev-parse --repo=$datarepo "snapshot/$id" >/dev/null
is "extra files saved" test "$(cat "$snapdir/$id/extra/var/lib/e2e-extra/state")" = kept
is "history entry" grep -qx "Commandline: vantrel snapshot create first one" /var/log/vantrel/history.log
incr=$(ostree rev-parse --repo=$datarepo "snapshot/$id-increment" 2>/dev/null || true)
if [ -n "$incr" ]; then
  is "history records the incremental commit" grep -qx "Commit: $incr" /var/log/vantrel/history.log
  is "listed as incremental" grep -q '"isIncremental": true' $snapdir/setting.conf
fi

out=$(vantrel --json snapshot create "second & co" "")
case $out in
  '{"code":0,"message":"success","error":null,"data":{"version":2,"id":"'*'","name":"second \u0026 co","desc":"","time":'*'}}') ;;
  *) echo "FAIL create json: $out"; fails=$((fails + 1)) ;;
esac
id2=$(echo "$out" | sed -n 's/.*"id":"\([0-9a-f]\{16\}\)".*/\1/p')
is "list shows both in serial order" test "$(vantrel snapshot list | cut -c1-16 | tr '\n' ' ')" = "ID               $id $id2 "
is "show the first" test "$(vantrel snapshot show "$id" | sed -n 2p)" = "Name: first"
is "delete" test "$(vantrel snapshot delete "$id")" = "Snapshot deleted successfully, ID: $id"
is "deleted refs gone" test -z "$(ostree refs --repo=$sysrepo --list "snapshot/$id" 2>/dev/null)"
is "deleted directory gone" test ! -e "$snapdir/$id"
vantrel snapshot delete "$id2" >/dev/null
is "every snapshot ref gone" test -z "$(ostree refs --repo=$sysrepo --list snapshot)$(ostree refs --repo=$datarepo --list snapshot)"
no_descriptor
is "one snapshot for each of those runs" test "$(vantrel snapshot list | grep -c ' no-fd-')" = 6
[ "$fails" -eq 0 ]
