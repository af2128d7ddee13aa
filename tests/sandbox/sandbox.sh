#!/bin/bash
# A throwaway booted installation: builds the trees an installer and the boot process leave
# behind (two OSTree repositories, system and data checkouts, status list, deployment refs,
# configuration, modification layers, kernels, the /etc, /usr and /opt overlays), boots it in a
# private mount and PID namespace on a tmpfs and runs commands in it as on a real machine. The
# installer and every boot run in a PID namespace of their own, each boot in one below it.
# Nothing is written outside its temporary directory; everything is gone when it ends.
#
#   sandbox.sh --bin-dir build -- vantrel --immutable-status
#   sandbox.sh --bin-dir build --deployments 2 --run 'vantrel admin status' --reboot=1 --run '...'
#   sandbox.sh --bin-dir build --shell
set -euo pipefail
# SANDBOX_TRACE=FILE: every stage traces its steps, with times, into FILE (for debugging).
if [ -n "${SANDBOX_TRACE:-}" ]; then
  exec 9>>"$SANDBOX_TRACE"
  BASH_XTRACEFD=9
  PS4='+ ${EPOCHREALTIME} ${SANDBOX_STAGE:-host} '
  set -x
fi

usage() {
  cat <<'EOF'
usage: sandbox.sh [options] [--run TEXT | --script FILE | --reboot[=N] | --shell]... [-- COMMAND [ARG...]]

Builds a fresh installation, boots it and runs the phases in order: each --run TEXT with
/bin/sh -c, each --script FILE (read on the host) with bash, each --shell as an interactive
shell, a final COMMAND with its arguments as given.
--reboot[=N] between phases boots again (fresh /run, /tmp and overlays) into entry N of the
status list as it is then (default 0, the default entry). The sandbox stops at the first phase
that fails and exits with its status; with no phase at all it runs an interactive shell.

options:
  --bin-dir DIR        where the built programs are: a build tree (cmd/vantrel/vantrel,
                       cmd/quillet/quillet, tests/standins/bus_standin) or one flat directory;
                       default $VT_BUILD_DIR. Found programs appear as /usr/bin/vantrel,
                       /usr/bin/quillet.
  --deployments N      deployments in the status list, 1 to 9 (default 1)
  --boot N             status-list entry the first boot starts (default 0; above 0 is a
                       rollback boot)
  --lower KIND         lower modification layer of each deployment: "default" (its own
                       *-upper directories, as a deploy writes it; the default), "layer" (a
                       layer of its own ID) or "none"
  --opt-shared         deployments share the /opt layers of the oldest one (the default)
  --no-opt-shared      every deployment has /opt layers of its own
  --unmarked-data      data commits without the format mark "orvane.format"="1", as an older
                       installation made them
  --writable-marker    boot with the writable-layer marker /run/tarnwick/booted
  --no-extra-backup-dir  leave out the drop-in directory /etc/vantrel/extra-backup.conf.d that
                       an installation has (empty: nothing configured), as a damaged one lacks it
  --read-only          mount /usr read-only and /boot, /sysroot/ostree and /persistent/ostree as
                       read-only bind mounts, as changing commands must first remount them
  --bus                start a private system bus at /run/dbus/system_bus_socket with the
                       stand-in services (login manager, sync service, update service)
  --bus-arg ARG        one more argument for the bus stand-in (repeatable; see bus_standin --help)
  --disk               keep the installation on an ext4 file system in a loop device (an image in
                       the temporary directory) instead of tmpfs, so that a phase can cut the
                       power: it creates /run/sandbox-power/cut and waits for
                       /run/sandbox-power/done; the next boot starts from the image as it was
                       then, with every write that had not reached the disk lost
  --env NAME=VALUE     set a variable for the phases (repeatable)
  -h, --help           this text

Inside: the stand-ins log to /var/log/standins (grub-mkconfig.log, grub-reboot.log,
update-initramfs.log, systemctl.log, bus.log); "/var/log/standins/<name>.fail" makes a stand-in fail. The phases
see SANDBOX_BOOT (1 for the first boot, 2 after one reboot, ...) and SANDBOX_BOOTED (the data
deploy ID that was booted).
EOF
}

die() {
  echo "sandbox: $*" >&2
  exit 2
}

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
standins=$(cd "$here/../standins" && pwd)

# --- options (parsed the same way by every stage) -------------------------------------------
bin_dir=${VT_BUILD_DIR:-}
deployments=1
first_boot=0
lower_kind=default
opt_shared=1
format_mark=1
writable_marker=0
extra_backup_dir=1
read_only=0
bus=0
disk=0
bus_args=()
envs=()
phase_kind=()
phase_arg=()
command=()
parse_args() {
  while [ $# -gt 0 ]; do
    case $1 in
      --bin-dir) bin_dir=${2:?}; shift 2 ;;
      --deployments) deployments=${2:?}; shift 2 ;;
      --boot) first_boot=${2:?}; shift 2 ;;
      --lower) lower_kind=${2:?}; shift 2 ;;
      --opt-shared) opt_shared=1; shift ;;
      --no-opt-shared) opt_shared=0; shift ;;
      --unmarked-data) format_mark=0; shift ;;
      --writable-marker) writable_marker=1; shift ;;
      --no-extra-backup-dir) extra_backup_dir=0; shift ;;
      --read-only) read_only=1; shift ;;
      --bus) bus=1; shift ;;
      --bus-arg) bus_args+=("${2?}"); shift 2 ;;
      --disk) disk=1; shift ;;
      --env) envs+=("${2:?}"); shift 2 ;;
      --run) phase_kind+=(run); phase_arg+=("${2?}"); shift 2 ;;
      --script)
        [ -r "${2:?}" ] || die "cannot read script $2"
        phase_kind+=(script); phase_arg+=("$(cat "$2")"); shift 2 ;;
      --shell) phase_kind+=(shell); phase_arg+=(""); shift ;;
      --reboot) phase_kind+=(reboot); phase_arg+=(0); shift ;;
      --reboot=*) phase_kind+=(reboot); phase_arg+=("${1#--reboot=}"); shift ;;
      -h|--help) usage; exit 0 ;;
      --) shift; command=("$@"); break ;;
      *) usage >&2; die "unknown option $1" ;;
    esac
  done
  if [ ${#command[@]} -gt 0 ]; then
    phase_kind+=(command)
    phase_arg+=("")
  fi
  if [ ${#phase_kind[@]} -eq 0 ]; then
    phase_kind+=(shell)
    phase_arg+=("")
  fi
  [[ $deployments =~ ^[1-9]$ ]] || die "--deployments must be 1 to 9"
  [[ $first_boot =~ ^[0-9]+$ ]] && [ "$first_boot" -lt "$deployments" ] || die "--boot must name one of the deployments"
  case $lower_kind in default|layer|none) ;; *) die "--lower must be default, layer or none" ;; esac
  for e in "${envs[@]}"; do [[ $e == [A-Za-z_]*=* ]] || die "--env wants NAME=VALUE, not $e"; done
  local i
  for i in "${!phase_kind[@]}"; do
    if [ "${phase_kind[$i]}" = reboot ]; then
      [[ ${phase_arg[$i]} =~ ^[0-9]+$ ]] || die "--reboot=N wants a number"
    fi
  done
}
parse_args "$@"

# A program of the build: in a build tree or in a flat directory.
find_program() {
  local name=$1 rel=$2
  [ -n "$bin_dir" ] || return 0
  if [ -x "$bin_dir/$rel" ] && [ -f "$bin_dir/$rel" ]; then
    echo "$bin_dir/$rel"
  elif [ -x "$bin_dir/$name" ] && [ -f "$bin_dir/$name" ]; then
    echo "$bin_dir/$name"
  fi
}

# --- stage 0: on the host ---------------------------------------------------------------------
if [ -z "${SANDBOX_STAGE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  for p in unshare ostree mount findmnt pivot_root $([ "$disk" = 0 ] || echo mkfs.ext4 e2fsck losetup); do
    command -v "$p" >/dev/null || die "$p is missing (scripts/setup.sh installs it)"
  done
  if [ -n "$bin_dir" ]; then
    [ -d "$bin_dir" ] || die "--bin-dir $bin_dir is not a directory"
    bin_dir=$(cd "$bin_dir" && pwd)
  fi
  if [ "$bus" = 1 ]; then
    [ -n "$(find_program bus_standin tests/standins/bus_standin)" ] ||
      die "--bus needs bus_standin in --bin-dir (build the target bus_standin)"
  fi
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vt-sandbox.XXXXXX")
  tmp=$(cd "$tmp" && pwd)
  # Its programs' layer is named in the overlay options, where ":" and "," separate entries.
  case $tmp in *[:,]*) rmdir "$tmp"; die "the temporary directory $tmp must not contain ':' or ','" ;; esac
  # The installation lives on tmpfs mounts of a private mount namespace: when the namespace
  # ends they are gone, whatever happened; only the empty directories are left to remove.
  trap 'rm -rf --one-file-system "$tmp"' EXIT
  export SANDBOX_STAGE=install SANDBOX_TMP=$tmp SANDBOX_BIN_DIR=$bin_dir
  # The whole sandbox, its installer included, lives in a PID namespace of its own with its own
  # /proc: no number a test signals, a process group included, names a host process, and when
  # the installer (its first process) ends, every process inside ends with it.
  isolate=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc --)
  status=0
  if [[ " ${phase_kind[*]} " == *" shell "* ]]; then
    # Interactive: the shell stays in the terminal's session so that job control and ^C work.
    "${isolate[@]}" bash "$self" "$@" || status=$?
  else
    # In a session of its own, so that a signal to this script ends every process inside too.
    exec 7<&0
    setsid "${isolate[@]}" bash "$self" "$@" <&7 7<&- &
    inner=$!
    exec 7<&-
    stop() {
      # The first process of the namespace, whose end the kernel makes wait for every other
      # process inside: the wait for "unshare" alone would return while they are still ending.
      local first
      first=$(pgrep -P "$inner" 2>/dev/null | head -n1 || true)
      kill -KILL -- "-$inner" 2>/dev/null || kill -KILL "$inner" 2>/dev/null || true
      [ -z "$first" ] || kill -KILL "$first" 2>/dev/null || true
      wait "$inner" 2>/dev/null || true
      for _ in $(seq 200); do
        [ -n "$first" ] && [ -d "/proc/$first" ] || break
        grep -q '^State:[[:space:]]*Z' "/proc/$first/status" 2>/dev/null && break
        sleep 0.05
      done
      exit "$1"
    }
    trap 'stop 130' INT
    trap 'stop 143' TERM
    trap 'stop 129' HUP
    wait "$inner" || status=$?
  fi
  exit $status
fi

tmp=$SANDBOX_TMP
bin_dir=$SANDBOX_BIN_DIR
R=$tmp/root       # the installation's root file system
W=$tmp/work       # staging trees and the programs' layer, never seen from inside
kver=6.1.0-sandbox-amd64

# --- stage 1: the installer, then one boot after the other ------------------------------------
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

make_kernel_set() {  # make_kernel_set DIR: one complete kernel set
  local d=$1
  mkdir -p "$d"
  echo "sandbox kernel $kver" >"$d/vmlinuz-$kver"
  echo "sandbox initrd $kver" >"$d/initrd.img-$kver"
  echo "CONFIG_OVERLAY_FS=y" >"$d/config-$kver"
  echo "ffffffff81000000 T _stext" >"$d/System.map-$kver"
  chmod 0644 "$d"/*
}

dehardlink_etc() {  # like a deploy: etc of a hard-linked checkout becomes plain copies
  local d=$1/etc
  [ -d "$d" ] || return 0
  mv "$d" "$d.bak"
  cp -a "$d.bak" "$d"
  rm -rf "$d.bak"
}

write_tools_layer() {  # the built programs and stand-ins, the lowest layer but the host's
  local t=$W/tools
  mkdir -p "$t/usr/bin" "$t/usr/sbin" "$t/usr/lib/standins"
  install -m 0755 "$standins/grub-mkconfig" "$standins/grub-reboot" "$standins/update-initramfs" "$t/usr/sbin/"
  install -m 0755 "$standins/systemctl" "$t/usr/bin/"
  install -m 0644 "$standins/standin-lib.sh" "$standins/system-bus.conf" "$t/usr/lib/standins/"
  local p
  p=$(find_program vantrel cmd/vantrel/vantrel)
  [ -z "$p" ] || install -m 0755 "$p" "$t/usr/bin/vantrel"
  p=$(find_program quillet cmd/quillet/quillet)
  [ -z "$p" ] || install -m 0755 "$p" "$t/usr/bin/quillet"
  p=$(find_program bus_standin tests/standins/bus_standin)
  [ -z "$p" ] || install -m 0755 "$p" "$t/usr/lib/standins/bus_standin"
}

write_system_tree() {
  local s=$1
  mkdir -p "$s/etc/vantrel" "$s/etc/immutable.conf" "$s/usr/lib/dpkg/var/info" \
    "$s/usr/lib/dpkg/var/updates" "$s/usr/lib/dpkg/var/triggers" "$s/usr/share/sandbox" "$s/opt"
  # The extra /var paths that travel with backups and snapshots: the directory an installation
  # ships, with no drop-in of its own.
  [ "$extra_backup_dir" = 0 ] || install -d -m 0755 "$s/etc/vantrel/extra-backup.conf.d"
  # Room for every deployment of the status list behind the default one.
  cat >"$s/etc/vantrel/vantrel.conf" <<EOF
[global]
max-backup-deploys = $((deployments > 1 ? deployments - 1 : 1))
opt-shared-across-deploys = $([ "$opt_shared" = 1 ] && echo true || echo false)
EOF
  cat >"$s/etc/os-version" <<'EOF'
[Version]
SystemName=Orvane
SystemName[en_US]=Orvane
EditionName=Community
MajorVersion=1
MinorVersion=0
OsBuild=11001.100
EOF
  echo "orvane/1/x86_64/base" >"$s/etc/immutable.conf/base-name"
  cat >"$s/usr/lib/dpkg/var/status" <<'EOF'
Package: orvane-sandbox-base
Status: install ok installed
Priority: required
Section: admin
Installed-Size: 1
Maintainer: Orvane <root@localhost>
Architecture: all
Version: 1.0
Description: base files of the sandbox installation

EOF
  : >"$s/usr/lib/dpkg/var/available"
  echo "/usr/share/sandbox/system.txt" >"$s/usr/lib/dpkg/var/info/orvane-sandbox-base.list"
  echo "system layer" >"$s/usr/share/sandbox/system.txt"
  echo "sandbox system $kver" >"$s/usr/share/sandbox/release"
}

write_data_tree() {  # write_data_tree DIR INDEX SYSDEPLOYID
  local d=$1 i=$2 sysid=$3
  mkdir -p "$d/etc/sandbox" "$d/opt/sandbox" "$d/usr/share/vantrel/state" "$d/usr/share/sandbox"
  echo "$sysid" >"$d/usr/share/vantrel/state/ostree-parent"
  echo "deployment $i" >"$d/usr/share/sandbox/deployment"
  echo "data $i" >"$d/etc/sandbox/data.conf"
  echo "data $i" >"$d/opt/sandbox/data.txt"
  make_kernel_set "$d/boot"
  chmod 0700 "$d/boot"
}

# layer_dirs REF OWNER PART: the directory that a layer reference names for etc, opt or usr.
layer_dir() {
  local ref=$1 owner=$2 part=$3
  case $ref in
    none|"") echo "" ;;
    default) echo "/persistent/overlay/data/$owner/$part-upper" ;;
    default:*) echo "/persistent/overlay/data/${ref#default:}/$part-upper" ;;
    *) echo "/persistent/overlay/data/layer-$ref/$part" ;;
  esac
}

install_system() {
  mkdir -p "$R" "$W"
  if [ "$disk" = 1 ]; then
    truncate -s 1G "$tmp/disk.img"
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$tmp/disk.img"
    mount_disk
    chmod 0755 "$R"
  else
    mount -t tmpfs -o mode=0755 sandbox-root "$R"
  fi
  mount -t tmpfs -o mode=0755 sandbox-work "$W"
  local d
  for d in proc sys dev run tmp boot root home mnt media srv opt etc usr var/tmp var/lib var/log/standins \
    var/cache var/spool sysroot/ostree/deploy/orvane/deploy persistent/ostree/data persistent/overlay/data; do
    mkdir -p "$R/$d"
  done
  chmod 1777 "$R/tmp" "$R/var/tmp"
  chmod 0700 "$R/root"
  ln -s /run "$R/var/run"
  ln -s /run/lock "$R/var/lock"
  # The package database moves with the deployment: it lives in the system layer's /usr.
  ln -s /usr/lib/dpkg/var "$R/var/lib/dpkg"
  for d in bin sbin lib lib32 lib64 libx32; do
    [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$R/$d"
  done
  write_tools_layer

  local sysrepo=$R/sysroot/ostree/repo datarepo=$R/persistent/ostree/repo bootrepo=$R/boot/immutable/repo
  ostree init --repo="$sysrepo" --mode=bare
  ostree init --repo="$datarepo" --mode=bare
  write_system_tree "$W/sys"
  local sys
  sys=$(ostree commit --repo="$sysrepo" --orphan --subject="Sandbox system" --tree=dir="$W/sys")

  make_kernel_set "$R/boot"
  mkdir -p "$R/boot/grub" "$R/boot/immutable"
  ostree init --repo="$bootrepo" --mode=bare
  ostree config --repo="$bootrepo" set core.min-free-space-percent 0

  local -a ids=() layers=()
  local i n=$deployments now
  now=$(date +%s)
  for ((i = 0; i < n; i++)); do
    local sysid=$sys.$i sysdir=$R/sysroot/ostree/deploy/orvane/deploy/$sys.$i
    ostree checkout --repo="$sysrepo" -H "$sys" "$sysdir"
    dehardlink_etc "$sysdir"

    write_data_tree "$W/data-$i" "$i" "$sysid"
    local data id
    local -a mark=()
    [ "$format_mark" = 0 ] || mark=(--add-metadata-string=orvane.format=1)
    data=$(ostree commit --repo="$datarepo" --orphan --subject="Sandbox data $i" \
      "${mark[@]}" --tree=dir="$W/data-$i")
    id=$data.0
    ids+=("$id")
    local deploydir=$R/persistent/ostree/data/$id
    mkdir -p "$deploydir"
    chmod 0755 "$deploydir"
    ostree checkout --repo="$datarepo" -H --process-passthrough-whiteouts "$data" "$deploydir/checkout"
    mkdir -p "$deploydir/checkout/etc" "$deploydir/checkout/opt" "$deploydir/checkout/usr"
    dehardlink_etc "$deploydir/checkout"

    # Its modification layers: a layer of its own ID as upper, its own *-upper directories
    # (what lower "default" names), and the work directories of its three overlays.
    local layer ovl=$R/persistent/overlay/data
    layer=$(random_hex 8)
    layers+=("$layer")
    local part
    for part in etc opt usr; do
      mkdir -p "$ovl/layer-$layer/$part" "$ovl/$id/$part-upper" "$ovl/$id/$part-work"
    done
    mkdir -p "$ovl/$id/var-upper" "$ovl/$id/var-work" "$ovl/layer-$layer/usr/share/sandbox" \
      "$ovl/$id/usr-upper/share/sandbox"
    echo "upper layer $i" >"$ovl/layer-$layer/usr/share/sandbox/upper.txt"
    echo "lower layer $i" >"$ovl/$id/usr-upper/share/sandbox/lower.txt"

    # Its kernels, committed to the boot repository and checked out hard-linked.
    ostree commit --repo="$bootrepo" -b "boot/$id" --subject="/boot" --tree=dir="$deploydir/checkout/boot" >/dev/null
    ostree checkout --repo="$bootrepo" -H "boot/$id" "$R/boot/immutable/$id"
  done

  # Configurations, as a deploy writes them. With shared /opt every other deployment names the
  # oldest one's /opt layers, its "default" qualified with the owner's ID.
  local -a lowers=()
  for ((i = 0; i < n; i++)); do
    case $lower_kind in
      default) lowers+=(default) ;;
      none) lowers+=(none) ;;
      layer)
        local l part
        l=$(random_hex 8)
        for part in etc opt usr; do mkdir -p "$R/persistent/overlay/data/layer-$l/$part"; done
        lowers+=("$l")
        ;;
    esac
  done
  local owner=$((n - 1))
  for ((i = 0; i < n; i++)); do
    local opt_upper="" opt_lower=""
    if [ "$opt_shared" = 1 ] && [ "$i" -ne "$owner" ]; then
      opt_upper=${layers[$owner]}
      opt_lower=${lowers[$owner]}
      [ "$opt_lower" != default ] || opt_lower=default:${ids[$owner]}
    fi
    {
      echo "upper=${layers[$i]}"
      echo "lower=${lowers[$i]}"
      [ -z "$opt_upper" ] || echo "opt_upper=$opt_upper"
      [ -z "$opt_lower" ] || echo "opt_lower=$opt_lower"
      echo "replace="
      echo "time=$((now - i * 3600))"
      echo "system_version=Orvane 1 Community"
      echo "opt_shared_across_deploys=$([ "$opt_shared" = 1 ] && echo true || echo false)"
    } >"$R/persistent/ostree/data/${ids[$i]}/config"
  done

  # Status list, deployment refs in both repositories, GRUB menu.
  printf '%s\n' "${ids[@]}" >"$R/persistent/ostree/data/status.list"
  chmod 0644 "$R/persistent/ostree/data/status.list"
  for ((i = 0; i < n; i++)); do
    ostree refs --repo="$datarepo" --create="deployment/0/$i" "${ids[$i]%.0}"
    ostree refs --repo="$sysrepo" --create="deployment/0/$i" "$sys"
  done
  STANDIN_ROOT=$R STANDIN_LOG_DIR=$W/install-logs "$standins/grub-mkconfig" -o "$R/boot/grub/grub.cfg" 2>/dev/null
}

# The disk of --disk: mounted from its image through a loop device that goes with the mount.
mount_disk() { mount -o loop "$tmp/disk.img" "$R"; }
# Copies the image whenever a phase asks for a power cut: the copy holds what had reached the
# disk then. The copy becomes the disk of the next boot, checked as a boot would.
power_watcher() {
  while :; do
    if [ -e "$tmp/power/cut" ]; then
      cp --sparse=always "$tmp/disk.img" "$tmp/disk.cut"
      rm -f "$tmp/power/cut"
      : >"$tmp/power/done"
    fi
    sleep 0.01
  done
}
power_restore() {
  rm -f "$tmp/power/done"
  [ -e "$tmp/disk.cut" ] || return 0
  umount "$R" 2>/dev/null || umount -l "$R"
  mv "$tmp/disk.cut" "$tmp/disk.img"
  local rc=0
  e2fsck -fy "$tmp/disk.img" >"$tmp/e2fsck.log" 2>&1 || rc=$?
  # 1: errors corrected (a replayed journal counts), above: left uncorrected.
  [ "$rc" -le 1 ] || { cat "$tmp/e2fsck.log" >&2; die "the disk after the power cut does not pass e2fsck ($rc)"; }
  mount_disk
}

if [ "$SANDBOX_STAGE" = install ]; then
  install_system
  boot=1
  entry=$first_boot
  next=0
  status=0
  while :; do
    rm -f "$tmp/boot.result"
    watcher=""
    if [ "$disk" = 1 ]; then
      mkdir -p "$tmp/power"
      power_watcher &
      watcher=$!
    fi
    SANDBOX_STAGE=boot SANDBOX_BOOT=$boot SANDBOX_ENTRY=$entry SANDBOX_PHASE=$next \
      unshare --mount --pid --fork --kill-child --propagation private -- bash "$self" "$@" || status=$?
    if [ -n "$watcher" ]; then
      kill "$watcher" 2>/dev/null || true
      wait "$watcher" 2>/dev/null || true
      power_restore
    fi
    if [ ! -s "$tmp/boot.result" ]; then
      [ "$status" -ne 0 ] || status=1
      echo "sandbox: boot $boot ended without a result" >&2
      exit "$status"
    fi
    read -r status next entry <"$tmp/boot.result"
    [ "$status" -eq 0 ] && [ "$next" -lt "${#phase_kind[@]}" ] || exit "$status"
    boot=$((boot + 1))
  done
fi

# --- stage 2: one boot, as PID 1 of its own PID namespace -------------------------------------
[ "$SANDBOX_STAGE" = boot ] || die "unknown stage $SANDBOX_STAGE"
# The result goes out through a descriptor: after the switch of root the file is out of reach.
exec 8>"$tmp/boot.result"
result() { echo "$1 $2 $3" >&8; }

mapfile -t listed < <(sed -e 's/[[:space:]]//g' -e '/^$/d' -e '/:/d' "$R/persistent/ostree/data/status.list")
[ "$SANDBOX_ENTRY" -lt "${#listed[@]}" ] || die "status list has no entry $SANDBOX_ENTRY"
booted=${listed[$SANDBOX_ENTRY]}
cfg=$R/persistent/ostree/data/$booted/config
cfg_get() { sed -n "s/^$1[[:space:]]*=[[:space:]]*//p" "$cfg" | tail -n1 | tr -d '\r'; }
upper=$(cfg_get upper); upper=${upper:-default}
lower=$(cfg_get lower); lower=${lower:-none}
opt_upper=$(cfg_get opt_upper); opt_upper=${opt_upper:-$upper}
opt_lower=$(cfg_get opt_lower); opt_lower=${opt_lower:-$lower}
sysid=$(tr -d '[:space:]' <"$R/persistent/ostree/data/$booted/checkout/usr/share/vantrel/state/ostree-parent")
[ -d "$R/sysroot/ostree/deploy/orvane/deploy/$sysid" ] || die "system deployment $sysid of $booted is missing"

# The kernel's and the init's file systems.
mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys" 2>/dev/null || mount --rbind -o ro /sys "$R/sys"
mount -t tmpfs -o mode=0755,nosuid dev "$R/dev"
for d in null zero full random urandom tty fuse; do
  if [ -c "/dev/$d" ]; then
    touch "$R/dev/$d"
    mount --bind "/dev/$d" "$R/dev/$d"
  fi
done
mkdir -p "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$R/dev/pts"
ln -s pts/ptmx "$R/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$R/dev/shm"
ln -s /proc/self/fd "$R/dev/fd"
ln -s /proc/self/fd/0 "$R/dev/stdin"
ln -s /proc/self/fd/1 "$R/dev/stdout"
ln -s /proc/self/fd/2 "$R/dev/stderr"
mount -t tmpfs -o mode=0755,nosuid,nodev run "$R/run"
if [ "$disk" = 1 ]; then
  mkdir -p "$R/run/sandbox-power"
  mount --bind "$tmp/power" "$R/run/sandbox-power"
fi
mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$R/tmp"

# The overlays, mounted as the boot process mounts them: from its own root, with the new root
# at /root. Lower directories top first: lower layer, data checkout, system deployment, then
# the sandbox's programs and the host's tree so that the tools keep working. The upper
# directory is always a modification layer, never a hard-linked checkout.
mount --bind "$R" /root
overlay() {  # overlay PART UPPERREF LOWERREF [HOSTDIR]
  local part=$1 upref=$2 lowref=$3 host=${4:-}
  local up low lowers=""
  up=$(layer_dir "$upref" "$booted" "$part")
  [ -n "$up" ] || die "$booted: the $part upper layer cannot be none"
  low=$(layer_dir "$lowref" "$booted" "$part")
  mkdir -p "$R$up" "$R/persistent/overlay/data/$booted/$part-work"
  [ -z "$low" ] || { mkdir -p "$R$low"; lowers="/root$low:"; }
  lowers+="/root/persistent/ostree/data/$booted/checkout/$part"
  lowers+=":/root/sysroot/ostree/deploy/orvane/deploy/$sysid/$part"
  [ ! -d "$W/tools/$part" ] || lowers+=":$W/tools/$part"
  [ -z "$host" ] || lowers+=":$host"
  local flags=""
  [ "$part" != usr ] || [ "$read_only" = 0 ] || flags="ro,"
  mkdir -p "$R/persistent/ostree/data/$booted/checkout/$part" "$R/sysroot/ostree/deploy/orvane/deploy/$sysid/$part"
  mount -t overlay overlay -o "${flags}lowerdir=$lowers,upperdir=/root$up,workdir=/root/persistent/overlay/data/$booted/$part-work" "$R/$part"
}
overlay etc "$upper" "$lower" /etc
overlay usr "$upper" "$lower" /usr
overlay opt "$opt_upper" "$opt_lower"
umount /root
if [ "$read_only" = 1 ]; then
  for d in boot sysroot/ostree persistent/ostree; do
    mount --bind "$R/$d" "$R/$d"
    mount -o remount,bind,ro "$R/$d"
  done
fi

# What the boot process leaves in /run, and the kernel command line it booted with.
mkdir -p "$R/run/lock" "$R/run/dbus"
: >"$R/run/ostree-booted"
printf '%s\n' "${listed[@]}" >"$R/run/orvane-immutable-booted-status.list"
if [ "$writable_marker" = 1 ]; then
  mkdir -p "$R/run/tarnwick"
  # As the boot trigger writes it: the seven bytes, no line end.
  printf overlay >"$R/run/tarnwick/booted"
fi
if [ "$SANDBOX_ENTRY" -eq 0 ]; then image=/boot/vmlinuz-$kver; else image=/boot/immutable/$booted/vmlinuz-$kver; fi
echo "BOOT_IMAGE=$image root=UUID=5a9c0d6e-sandbox ro quiet" >"$tmp/cmdline-$SANDBOX_BOOT"
mount --bind -o ro "$tmp/cmdline-$SANDBOX_BOOT" "$R/proc/cmdline"

# Switch to the new root for good: PID 1 and everything after it run inside, so that the
# programs see no chroot.
mkdir "$R/run/.oldroot"
cd "$R"
pivot_root . run/.oldroot
cd /
umount -l /run/.oldroot
rmdir /run/.oldroot

phase_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
  "TERM=${TERM:-dumb}" "SANDBOX_BOOT=$SANDBOX_BOOT" "SANDBOX_BOOTED=$booted")
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!v:-}" ] || phase_env+=("$v=${!v}")
done
phase_env+=("${envs[@]}")

if [ "$bus" = 1 ]; then
  dbus-daemon --config-file=/usr/lib/standins/system-bus.conf --nofork --nopidfile 8>&- 2>>/var/log/standins/dbus.log &
  for _ in $(seq 200); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  [ -S /run/dbus/system_bus_socket ] || die "the system bus did not start"
  /usr/lib/standins/bus_standin --address unix:path=/run/dbus/system_bus_socket \
    --log /var/log/standins/bus.log --ready-file /run/dbus/.standins-ready "${bus_args[@]}" 8>&- &
  for _ in $(seq 200); do [ -e /run/dbus/.standins-ready ] && break; sleep 0.05; done
  [ -e /run/dbus/.standins-ready ] || die "the bus stand-ins did not start"
  rm -f /run/dbus/.standins-ready
fi

cd /root
i=$SANDBOX_PHASE
status=0
while [ "$i" -lt "${#phase_kind[@]}" ]; do
  kind=${phase_kind[$i]}
  arg=${phase_arg[$i]}
  i=$((i + 1))
  case $kind in
    reboot)
      result 0 "$i" "$arg"
      exit 0
      ;;
    run) env -i "${phase_env[@]}" /bin/sh -c "$arg" 8>&- || status=$? ;;
    script) env -i "${phase_env[@]}" /bin/bash -c "$arg" sandbox-script 8>&- || status=$? ;;
    shell) env -i "${phase_env[@]}" PS1='sandbox:\w# ' /bin/bash --norc -i 8>&- || status=$? ;;
    command) env -i "${phase_env[@]}" "${command[@]}" 8>&- || status=$? ;;
  esac
  if [ "$status" -ne 0 ]; then
    result "$status" "${#phase_kind[@]}" 0
    exit "$status"
  fi
done
result 0 "$i" 0
exit 0
