#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the `vantrel admin file-op` case named in CASE
# on files of the read-only /usr and /boot, judged with getfattr, by the exit status, the bytes
# on standard output and error and the history log. Exits non-zero, showing what differs, when
# something is not as expected.
set -euo pipefail
kver=$(ls /boot | sed -n 's/^vmlinuz-//p' | head -n1)
file=/usr/share/sandbox/system.txt
dir=/usr/share/sandbox
nl=$'\n'
history=/var/log/vantrel/history.log
pre="Error: failed to perform file operation: failed to process file operations:"

fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
run() {
  rc=0
  vantrel "$@" >/tmp/out 2>/tmp/err || rc=$?
}
expect() {  # expect NAME STATUS OUT ERR
  if [ "$rc" != "$2" ] || [ "$(cat /tmp/out; echo .)" != "$3." ] || [ "$(cat /tmp/err; echo .)" != "$4." ]; then
    fail "$1: status $rc (want $2)"
    echo "--- stdout"; cat /tmp/out; echo "--- stderr"; cat /tmp/err
  fi
}
# attr PATH NAME: the value as getfattr reads it from the path itself, or "<absent>".
attr() { getfattr -h --only-values -n "$2" -- "$1" 2>/dev/null || echo "<absent>"; }
entries() { grep -c '^Start-Date: ' "$history" 2>/dev/null || echo 0; }
ro() { [ "$(findmnt -n -o OPTIONS --mountpoint "$1" | cut -d, -f1)" = ro ]; }

case $CASE in
attrs)
  ro /usr || fail "/usr is not read-only"
  ro /boot || fail "/boot is not read-only"
  # Both namespaces on a file of the system layer, a directory and a file of /boot, in one call.
  run admin file-op setxattr "$file" "user.vt=1,trusted.vt=a=b" setxattr "$dir" user.dir=d \
    setxattr "/boot/config-$kver" user.boot=b,trusted.boot=t
  expect "set" 0 "" ""
  [ "$(attr "$file" user.vt)" = 1 ] || fail "user.vt of the file"
  [ "$(attr "$file" trusted.vt)" = a=b ] || fail "trusted.vt of the file"
  [ "$(attr "$dir" user.dir)" = d ] || fail "user.dir of the directory"
  [ "$(attr "/boot/config-$kver" user.boot)" = b ] || fail "user.boot of the /boot file"
  [ "$(attr "/boot/config-$kver" trusted.boot)" = t ] || fail "trusted.boot of the /boot file"
  [ "$(cat "$file")" = "system layer" ] || fail "the file's content changed"
  ro /usr && ro /boot || fail "the trees became writable outside the command"
  [ "$(entries)" = 1 ] || fail "no history entry"
  grep -q "^Commandline: .*admin file-op setxattr $file" "$history" || { fail "history command line"; cat "$history"; }

  # Removal, with a name the file does not carry, and a set in the same call; a relative path.
  run admin file-op rmxattr "$file" trusted.vt,user.never setxattr "$file" user.vt=2
  expect "remove and set" 0 "" ""
  [ "$(attr "$file" trusted.vt)" = "<absent>" ] || fail "trusted.vt not removed"
  [ "$(attr "$file" user.vt)" = 2 ] || fail "user.vt not replaced"
  rc=0
  (cd "$dir" && vantrel admin file-op setxattr system.txt user.rel=r rmxattr . user.dir >/tmp/out 2>/tmp/err) || rc=$?
  expect "relative paths" 0 "" ""
  [ "$(attr "$file" user.rel)" = r ] || fail "relative path not resolved from the working directory"
  [ "$(attr "$dir" user.dir)" = "<absent>" ] || fail "user.dir not removed"
  [ "$(entries)" = 3 ] || fail "history entries: $(entries)"
  ;;
refusals)
  run admin exec -- ln -s system.txt "$dir/link"
  [ "$rc" = 0 ] && [ -L "$dir/link" ] || fail "making the link: $rc"
  run admin file-op setxattr "$file" user.keep=k
  expect "set on the target" 0 "" ""
  before=$(entries)

  run admin file-op setxattr "$dir/link" user.x=1
  expect "set through a link" 1 "" "$pre failed to process file operation: cannot set xattr for symlink file $dir/link, modify the target file instead$nl"
  run admin file-op rmxattr "$dir/link" user.keep
  expect "remove through a link" 1 "" "$pre failed to process file operation: cannot remove xattr from symlink file $dir/link, modify the target file instead$nl"
  [ "$(attr "$file" user.x)" = "<absent>" ] && [ "$(attr "$file" user.keep)" = k ] || fail "the link's target changed"

  run admin file-op setxattr /usr/share/missing user.a=1
  expect "missing path" 1 "" "$pre failed to process file operation: failed to set xattr user.a to 1 for file /usr/share/missing: no such file or directory$nl"
  run admin file-op rmxattr /usr/share/missing user.a
  expect "missing path, remove" 1 "" "$pre failed to process file operation: failed to remove xattr user.a for file /usr/share/missing: no such file or directory$nl"
  for action in chmod SETXATTR cp; do
    run admin file-op "$action" "$file" x
    expect "action $action" 1 "" "$pre failed to parse file operation: unknown action type: $action$nl"
  done
  run admin file-op setxattr "$file"
  expect "short triple" 1 "" "$pre failed to parse file operation: insufficient arguments for operation setxattr$nl"
  run admin file-op setxattr "$file" user.a=1 rmxattr
  expect "short second triple" 1 "" "$pre failed to parse file operation: insufficient arguments for operation rmxattr$nl"
  run admin file-op
  expect "no argument" 1 "" "Error: requires at least 1 arg(s), only received 0$nl"
  # A malformed triple applies nothing, also of the valid triples before it.
  run admin file-op setxattr "$file" user.first=1 setxattr "$file" abc
  expect "malformed pair" 1 "" "$pre failed to parse file operation: invalid xattr format: abc: invalid key-value pair: abc$nl"
  run admin file-op setxattr "$file" ""
  expect "empty value" 1 "" "$pre failed to parse file operation: invalid xattr format: : invalid key-value pair: $nl"
  [ "$(attr "$file" user.first)" = "<absent>" ] || fail "a triple before the malformed one was applied"
  # The first failing operation stops the run; those before it stay.
  run admin file-op setxattr "$file" user.one=1 setxattr /usr/share/missing user.a=1 setxattr "$file" user.three=3
  [ "$rc" = 1 ] || fail "stopping run: status $rc"
  [ "$(attr "$file" user.one)" = 1 ] && [ "$(attr "$file" user.three)" = "<absent>" ] || fail "operations around the failure"
  # JSON mode: the envelope with the whole message.
  run --json admin file-op chmod "$file" 0
  expect "JSON refusal" 1 '{"code":1,"message":"failed","error":{"code":"000003","message":["operation failed, please try again.","Error: failed to perform file operation: failed to process file operations: failed to parse file operation: unknown action type: chmod"]},"data":null}'"$nl" ""
  [ "$(entries)" = "$before" ] || fail "history written by a failure"
  ;;
guard)
  run admin file-op setxattr "$file" user.x=1
  expect "guard" 1 "" "Error: operation not supported. The system currently has a writable layer overlay.
Please disable this feature and 'reboot' system first (See: 'tarnwick disable'), then rerun this command.$nl"
  [ "$(attr "$file" user.x)" = "<absent>" ] || fail "attribute set despite the guard"
  [ "$(entries)" = 0 ] || fail "history written by the guard's refusal"
  ;;
*)
  echo "unknown case $CASE" >&2
  exit 2
  ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "$fails failure(s)"
  exit 1
fi
echo "all inside checks passed"
