# Run inside the sandbox (sandbox.sh --script): checks that the installation looks as the
# installer and the boot process leave it. Expectations come as variables:
#   EXPECT_DEPLOYMENTS, EXPECT_ENTRY (status-list entry booted), EXPECT_LOWER (default, layer,
#   none), EXPECT_OPT_SHARED (1 or 0), EXPECT_READ_ONLY (1 or 0), EXPECT_EXTRA_BACKUP_DIR (1 or 0)
set -uo pipefail
fails=0
check() {
  local name=$1
  shift
  if "$@"; then echo "ok   [inside] $name"; else echo "FAIL [inside] $name"; fails=$((fails + 1)); fi
}
eq() { [ "$1" = "$2" ] || { echo "     got:  $1"; echo "     want: $2"; return 1; }; }

booted=$SANDBOX_BOOTED
sysrepo=/sysroot/ostree/repo
datarepo=/persistent/ostree/repo
ovl=/persistent/overlay/data
data=/persistent/ostree/data/$booted
cfg() { sed -n "s/^$1=//p" "$data/config"; }
sysid=$(cat "$data/checkout/usr/share/vantrel/state/ostree-parent")

mapfile -t listed <"/persistent/ostree/data/status.list"
check "status list has the deployments" eq "${#listed[@]}" "$EXPECT_DEPLOYMENTS"
check "booted the expected entry" eq "$booted" "${listed[$EXPECT_ENTRY]}"
check "booted-status list is the status list" cmp -s /run/orvane-immutable-booted-status.list /persistent/ostree/data/status.list
check "/run/ostree-booted exists" test -e /run/ostree-booted
check "no writable-layer marker" test ! -e /run/tarnwick/booted
if [ "$EXPECT_ENTRY" -eq 0 ]; then image=/boot/vmlinuz-; else image=/boot/immutable/$booted/vmlinuz-; fi
check "kernel command line names the booted image" grep -q "^BOOT_IMAGE=$image[^ ]* " /proc/cmdline
check "PID 1 shares our root (no chroot)" eq "$(stat -L -c %d:%i /proc/1/root/.)" "$(stat -c %d:%i /)"
check "/ is not an overlay" eq "$(findmnt -n -o FSTYPE /)" tmpfs
check "configuration file present" grep -q '^\[global\]' /etc/vantrel/vantrel.conf
if [ "$EXPECT_EXTRA_BACKUP_DIR" = 1 ]; then
  check "extra-backup drop-in directory present and empty" eq "$(stat -c '%F %a' /etc/vantrel/extra-backup.conf.d 2>&1; ls -A /etc/vantrel/extra-backup.conf.d 2>&1)" "directory 755"
else
  check "extra-backup drop-in directory left out" test ! -e /etc/vantrel/extra-backup.conf.d
fi

# The overlays: options as the boot process writes them, with the prefix of its root.
opt_of() { findmnt -n -o OPTIONS --mountpoint "$1" | tr ',' '\n' | sed -n "s/^$2=//p"; }
layer_dir() {  # REF PART
  case $1 in
    none) echo "" ;;
    default) echo "$ovl/$booted/$2-upper" ;;
    default:*) echo "$ovl/${1#default:}/$2-upper" ;;
    *) echo "$ovl/layer-$1/$2" ;;
  esac
}
upper=$(cfg upper)
lower=$(cfg lower)
opt_upper=$(cfg opt_upper); opt_upper=${opt_upper:-$upper}
opt_lower=$(cfg opt_lower); opt_lower=${opt_lower:-$lower}
case $EXPECT_LOWER in
  default) check "lower reference default" eq "$lower" default ;;
  none) check "lower reference none" eq "$lower" none ;;
  layer) check "lower reference is a layer ID" bash -c "[[ '$lower' =~ ^[0-9a-f]{16}$ ]]" ;;
esac
check "upper reference is a layer ID" bash -c "[[ '$upper' =~ ^[0-9a-f]{16}$ ]]"
for part in usr etc opt; do
  up=$upper low=$lower
  [ "$part" != opt ] || { up=$opt_upper; low=$opt_lower; }
  check "/$part is an overlay" eq "$(findmnt -n -o FSTYPE --mountpoint /$part)" overlay
  check "/$part upper directory" eq "$(opt_of /$part upperdir)" "/root$(layer_dir "$up" $part)"
  check "/$part work directory" eq "$(opt_of /$part workdir)" "/root$ovl/$booted/$part-work"
  want=""
  l=$(layer_dir "$low" $part)
  [ -z "$l" ] || want="/root$l:"
  want+="/root$data/checkout/$part:/root/sysroot/ostree/deploy/orvane/deploy/$sysid/$part"
  got=$(opt_of /$part lowerdir)
  check "/$part lower directories start with layer, checkout, system deployment" \
    eq "${got:0:${#want}}" "$want"
done
check "/usr lower directories end with the host's tree" bash -c "[[ '$(opt_of /usr lowerdir)' == *:/usr ]]"
if [ "$EXPECT_READ_ONLY" = 1 ]; then
  check "/usr mounted read-only" bash -c "findmnt -n -o OPTIONS --mountpoint /usr | grep -q '^ro,'"
  for d in /boot /sysroot/ostree /persistent/ostree; do
    check "$d is a read-only mount" bash -c "findmnt -n -o OPTIONS --mountpoint $d | grep -q '^ro,'"
  done
else
  check "/usr mounted read-write" bash -c "findmnt -n -o OPTIONS --mountpoint /usr | grep -q '^rw,'"
  # A write lands in the upper layer, never in a checkout.
  echo written >/usr/share/sandbox/e2e-written
  check "write to /usr lands in the upper layer" test -f "$(layer_dir "$upper" usr)/share/sandbox/e2e-written"
  check "write to /usr leaves the checkout alone" test ! -e "$data/checkout/usr/share/sandbox/e2e-written"
fi
if [ "$EXPECT_OPT_SHARED" = 1 ]; then
  check "configuration shares /opt" eq "$(cfg opt_shared_across_deploys)" true
  oldest=${listed[$((${#listed[@]} - 1))]}
  check "/opt upper is the oldest deployment's layer" eq "$opt_upper" \
    "$(sed -n 's/^upper=//p' "/persistent/ostree/data/$oldest/config")"
else
  check "configuration keeps /opt apart" eq "$(cfg opt_shared_across_deploys)" false
  check "no /opt references of its own" bash -c "! grep -Eq '^opt_(upper|lower)=' '$data/config'"
fi

# No overlay has a checkout or a system deployment as its upper directory.
bad=$(findmnt -rn -t overlay -o OPTIONS | tr ',' '\n' | grep -E '^(upperdir|workdir)=' |
  grep -E '/checkout|/sysroot/' || true)
check "no checkout is an upper or work directory" eq "$bad" ""

# The trees: hard-linked checkouts with copied etc, refs, format mark, kernels.
for id in "${listed[@]}"; do
  d=/persistent/ostree/data/$id
  s=$(cat "$d/checkout/usr/share/vantrel/state/ostree-parent")
  check "$id: system deployment exists" test -d "/sysroot/ostree/deploy/orvane/deploy/$s/usr"
  check "$id: checkout files are hard links into the repository" \
    bash -c "[ \$(stat -c %h '$d/checkout/usr/share/sandbox/deployment') -ge 2 ]"
  check "$id: checkout etc holds copies" eq "$(stat -c %h "$d/checkout/etc/sandbox/data.conf")" 1
  check "$id: system etc holds copies" eq "$(stat -c %h "/sysroot/ostree/deploy/orvane/deploy/$s/etc/vantrel/vantrel.conf")" 1
  check "$id: data commit carries the format mark" \
    eq "$(ostree show --repo=$datarepo --print-metadata-key=orvane.format "${id%.*}")" "'1'"
  check "$id: kernel set in its kernel directory" \
    bash -c "cd '/boot/immutable/$id' && ls initrd.img-* vmlinuz-* config-* System.map-* >/dev/null"
  check "$id: kernel directory is its boot repository ref" \
    eq "$(ostree refs --repo=/boot/immutable/repo --list boot | grep -c "^boot/$id$")" 1
done
check "complete kernel set in /boot" bash -c "cd /boot && ls initrd.img-* vmlinuz-* config-* System.map-* >/dev/null"
for i in "${!listed[@]}"; do
  check "data ref deployment/0/$i" eq "$(ostree rev-parse --repo=$datarepo deployment/0/$i)" "${listed[$i]%.*}"
  s=$(cat "/persistent/ostree/data/${listed[$i]}/checkout/usr/share/vantrel/state/ostree-parent")
  check "system ref deployment/0/$i" eq "$(ostree rev-parse --repo=$sysrepo deployment/0/$i)" "${s%.*}"
done
for repo in $sysrepo $datarepo /boot/immutable/repo; do
  check "ostree fsck $repo" bash -c "ostree fsck --repo='$repo' >/tmp/fsck.out 2>&1 || { cat /tmp/fsck.out; false; }"
done

# The stand-ins are where the programs look for them.
check "grub-mkconfig stand-in" test -x /usr/sbin/grub-mkconfig
check "grub-reboot stand-in" test -x /usr/sbin/grub-reboot
check "systemctl stand-in" test -x /usr/bin/systemctl
/usr/sbin/grub-reboot "e2e entry"
check "stand-in logs its call" grep -qF 'e2e\ entry' /var/log/standins/grub-reboot.log
ORVANE_IMMUTABLE_STATUS_LIST_FILE=/persistent/ostree/data/status.list /usr/sbin/grub-mkconfig -o /boot/grub/grub.cfg 2>/dev/null
check "grub menu names the default deployment first" \
  bash -c "grep -m1 menuentry /boot/grub/grub.cfg | grep -qF '${listed[0]}'"
[ "$fails" -eq 0 ]
