#!/bin/bash
# Runs inside the sandbox (sandbox.sh --script): the cases of `vantrel admin status` named in
# CASES, one after the other on the same installation, each with its expected bytes built here
# from the installation's own files. Exits non-zero, showing the differences, when an answer is
# not what was expected.
set -euo pipefail
data=/persistent/ostree/data
list=$data/status.list

# The running system's version as the status shows it for the booted deployment.
rm -f /etc/os-release /etc/os-version
printf 'ID=sandbox\nVERSION_ID=9\n' >/etc/os-release
booted_version=9-sandbox

listed() { sed -e 's/[[:space:]]//g' -e '/^$/d' -e '/:/d' "${1:-$list}"; }
sysid() { tr -d '[:space:]' <"${2:-$data}/$1/checkout/usr/share/vantrel/state/ostree-parent"; }
cfg() { sed -n "s/^$2=//p" "${3:-$data}/$1/config"; }

# entry ID INDEX HIDDEN [DATADIR]: appends one record to the expected text and JSON.
exp_text="" exp_json=""
entry() {
  local id=$1 index=$2 hidden=$3 dir=${4:-$data}
  local isbooted=false mark="  " hid="" version
  version=$(cfg "$id" system_version "$dir")
  if [ "$id" = "$SANDBOX_BOOTED" ]; then isbooted=true; mark="* "; version=$booted_version; fi
  [ "$hidden" = false ] || hid=" hidden"
  local rb=false
  [ ! -e "$dir/$id/rollback_backup_flag" ] || rb=true
  exp_text+=$(printf '%s (index: %d)%s\n    ExtCommitIdIdx: %s\n    BaseCommitIdIdx: %s\n.' "$mark" "$index" "$hid" \
    "$id" "$(sysid "$id" "$dir")")
  exp_text=${exp_text%.}$'\n'
  [ -z "$exp_json" ] || exp_json+=","
  exp_json+=$(printf '{"CommitIDIdx":"%s","BaseCommitIDIdx":"%s","IsBooted":%s,"IsRollbackBackup":%s,"Time":%s,"Index":%d,"Hidden":%s,"SystemVersion":"%s"}' \
    "$id" "$(sysid "$id" "$dir")" "$isbooted" "$rb" "$(cfg "$id" time "$dir")" "$index" "$hidden" "$version")
}

fails=0
# expect NAME: compares the text and the JSON answer (and an empty stderr) with the expectation.
expect() {
  local name=$1
  shift
  local out err rc=0
  out=$(vantrel admin status "$@" 2>/tmp/err; echo .) || rc=$?
  out=${out%.}
  if [ "$rc" -ne 0 ] || [ "$out" != "$exp_text" ] || [ -s /tmp/err ]; then
    echo "FAIL $name (text): status $rc"
    diff <(printf '%s' "$exp_text") <(printf '%s' "$out") || true
    cat /tmp/err
    fails=$((fails + 1))
  fi
  local want data=null
  [ -z "$exp_json" ] || data="[$exp_json]"
  want=$(printf '{"code":0,"message":"success","error":null,"data":{"version":1,"deploy_list":%s}}' "$data")
  rc=0
  out=$(vantrel --json admin status "$@" 2>/tmp/err; echo .) || rc=$?
  out=${out%.}
  if [ "$rc" -ne 0 ] || [ "$out" != "$want"$'\n' ] || [ -s /tmp/err ]; then
    echo "FAIL $name (json): status $rc"
    diff <(printf '%s\n' "$want") <(printf '%s' "$out") || true
    cat /tmp/err
    fails=$((fails + 1))
  fi
}

mapfile -t ids < <(listed)
cp -a "$list" /var/tmp/status.list.orig

run_case() {
  exp_text="" exp_json=""
  case $1 in
    listed)
      # Every listed deployment, in list order, numbered from 0.
      i=0
      for id in "${ids[@]}"; do entry "$id" "$i" false; i=$((i + 1)); done
      expect "listed"
      ;;
    rollback-mark)
      touch "$data/${ids[-1]}/rollback_backup_flag"
      i=0
      for id in "${ids[@]}"; do entry "$id" "$i" false; i=$((i + 1)); done
      expect "rollback mark"
      rm "$data/${ids[-1]}/rollback_backup_flag"
      ;;
    hidden)
      # The booted deployment leaves the list: it follows the first listed entry, hidden, index 0.
      others=()
      for id in "${ids[@]}"; do [ "$id" = "$SANDBOX_BOOTED" ] || others+=("$id"); done
      printf '%s\n' "${others[@]}" >"$list"
      entry "${others[0]}" 0 false
      entry "$SANDBOX_BOOTED" 0 true
      i=1
      for id in "${others[@]:1}"; do entry "$id" "$i" false; i=$((i + 1)); done
      expect "hidden booted"
      ;;
    expired)
      # The last deployment becomes the expired entry: not shown.
      { printf '%s\n' "${ids[@]:0:${#ids[@]}-1}"; echo "expired:${ids[-1]}"; } >"$list"
      i=0
      for id in "${ids[@]:0:${#ids[@]}-1}"; do entry "$id" "$i" false; i=$((i + 1)); done
      expect "expired line"
      ;;
    no-checkout)
      # A listed ID without a checkout is left out and takes no index.
      ghost=$(printf '%064d' 7).0
      { echo "${ids[0]}"; echo "$ghost"; printf '%s\n' "${ids[@]:1}"; } >"$list"
      i=0
      for id in "${ids[@]}"; do entry "$id" "$i" false; i=$((i + 1)); done
      expect "listed ID without checkout"
      # Only such IDs: just the booted deployment, hidden.
      echo "$ghost" >"$list"
      exp_text="" exp_json=""
      entry "$SANDBOX_BOOTED" 0 true
      expect "only IDs without checkout"
      ;;
    empty)
      exp_text="" exp_json=""
      : >"$list"
      expect "empty list"
      rm "$list"
      expect "missing list"
      printf 'expired:%s\n' "${ids[0]}" >"$list"
      expect "only an expired line"
      ;;
    persistent)
      # Another persistent root: its own list and checkouts; the booted deployment's checkout is
      # there too, so it shows hidden when that list leaves it out.
      other=/var/tmp/p
      mkdir -p "$other/ostree/data"
      for id in "${ids[@]}"; do cp -a "$data/$id" "$other/ostree/data/"; done
      printf '%s\n' "${ids[-1]}" >"$other/ostree/data/status.list"
      entry "${ids[-1]}" 0 false "$other/ostree/data"
      entry "$SANDBOX_BOOTED" 0 true "$other/ostree/data"
      expect "--persistent" --persistent "$other"
      rm -rf "$other"
      ;;
    *)
      echo "unknown case $1"
      exit 2
      ;;
  esac
  cp -a /var/tmp/status.list.orig "$list"
}

for c in $CASES; do run_case "$c"; done
[ "$fails" -eq 0 ]
