#!/bin/bash
# Shared by the scripts that run inside the sandbox (sandbox.sh --script) and judge a changing
# command from what a user sees. The sandbox runs a script's text, so this file cannot be
# sourced there: lib.sh's inside_script puts it in front of the script's own text.
set -euo pipefail
data=/persistent/ostree/data
list=$data/status.list
# What a phase saves for the phase after a reboot.
keep=/persistent/e2e
mkdir -p "$keep"

fails=0
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}
# is NAME COMMAND...: a condition on what is left.
is() {
  local name=$1
  shift
  if ! "$@"; then
    echo "FAIL $name: $*"
    fails=$((fails + 1))
  fi
}
# same NAME WANT GOT: exact comparison, the difference shown on failure.
same() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
  fi
}
listed() { sed -e 's/[[:space:]]//g' -e '/^$/d' -e '/:/d' "$list"; }

# expect_run NAME RC STDOUT STDERR: the last run's status and output bytes, which the run left
# in /tmp/rc, /tmp/out and /tmp/err.
expect_run() {
  same "$1: exit status" "$2" "$(cat /tmp/rc)"
  same "$1: stdout" "$3" "$(cat /tmp/out; echo .)"
  same "$1: stderr" "$4" "$(cat /tmp/err; echo .)"
}
ok_out=$'Deploy successfully.\n.'

# What the overlays show below the directories that the changes touch: path, type, mode,
# size and content digest of every entry.
view() {
  local d
  for d in /etc/sandbox /etc/e2e /opt /usr/share/sandbox /usr/local/e2e; do
    [ -e "$d" ] || { echo "$d absent"; continue; }
    find "$d" -printf '%p %y %m\n' | sort
    find "$d" -type f -print0 | sort -z | xargs -0r md5sum
  done
}

# Files added, changed and deleted in every layer the booted deployment stacks: its upper
# layer, its lower layer, its data checkout and its system deployment.
change_layers() {
  mkdir -p /etc/e2e /usr/local/e2e /opt/e2e
  echo added >/etc/e2e/new.conf
  echo added >/usr/local/e2e/tool
  chmod 0750 /usr/local/e2e/tool
  echo added >/opt/e2e/new.txt
  echo changed >/etc/sandbox/data.conf          # from the data checkout
  echo changed >/usr/share/sandbox/upper.txt    # from the upper layer
  echo changed >>/opt/sandbox/data.txt
  rm /usr/share/sandbox/system.txt              # from the system deployment
  rm -f /usr/share/sandbox/lower.txt            # from the lower layer, when there is one
  rm /usr/share/sandbox/deployment              # from the data checkout
}

fsck_clean() {
  local repo
  for repo in /persistent/ostree/repo /sysroot/ostree/repo; do
    if ! ostree fsck --repo="$repo" >/tmp/fsck 2>&1 || grep -qi corrupt /tmp/fsck; then
      fail "ostree fsck $repo"
      cat /tmp/fsck
    fi
  done
}
