#!/usr/bin/env bash
# Boots a throw-away Linux guest under QEMU with emulated optical drives, one
# of them holding an ISO image, runs the guest program inside it and leaves
# the serial console text in WORK/console.log.
#
# The guest is the host's own Debian kernel, an initramfs with busybox, the
# SCSI/ATAPI/virtio modules that the drive needs and the guest program. Nothing
# outside WORK is written; /boot and /lib/modules are only read.
#
# Usage: run_guest.sh --work DIR --guest PROGRAM --iso IMAGE --mode ide|virtio
#                     [--timeout SECONDS] [--accel tcg|kvm] [--kernel VMLINUZ]
#                     [--extra PROGRAM]... [--arg WORD]...
#
# Every --extra program is put in the guest's /bin with its shared libraries.
# The --arg words are the guest program's arguments, in order.
# Each mode gives the guest two drives of one kind: the image in the first
# (IDE primary master, or virtio-scsi target 0) and an empty one beside it
# (IDE secondary master, or target 1), so that both a loaded and an empty
# drive are seen through the same stack.
#
# TCG is the default: it boots this guest in a few seconds, while KVM inside
# some virtual machines accepts a guest and then never runs its kernel.
# MIRU_QEMU_ACCEL=kvm (or --accel kvm) asks for KVM explicitly.
# Exit: 0 the guest ran and powered off; 77 QEMU or a usable kernel is missing
#       (the caller skips); anything else is a failure, explained on stderr.
set -euo pipefail

SKIP=77
extras=()
guest_args=()
work="" guest="" iso="" mode="" timeout_s=120 accel="${MIRU_QEMU_ACCEL:-tcg}"
kernel="${MIRU_QEMU_KERNEL:-}"

die() { echo "run_guest: $*" >&2; exit 1; }
skip() { echo "run_guest: skipped: $*" >&2; exit "$SKIP"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --work) work="$2"; shift 2 ;;
    --guest) guest="$2"; shift 2 ;;
    --iso) iso="$2"; shift 2 ;;
    --mode) mode="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --accel) accel="$2"; shift 2 ;;
    --kernel) kernel="$2"; shift 2 ;;
    --extra) extras+=("$2"); shift 2 ;;
    --arg) guest_args+=("$2"); shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ -n "$work" ] && [ -n "$guest" ] && [ -n "$iso" ] || die "--work, --guest and --iso are required"
case "$mode" in ide|virtio) ;; *) die "--mode must be ide or virtio" ;; esac
case "$accel" in tcg|kvm) ;; *) die "--accel must be tcg or kvm" ;; esac
case "$timeout_s" in ''|*[!0-9]*) die "--timeout must be a number of seconds" ;; esac
[ -f "$guest" ] || die "guest program $guest not found"
[ -f "$iso" ] || die "image $iso not found"
for a in "${guest_args[@]}"; do
  case "$a" in *$'\n'*) die "a guest argument cannot hold a line break" ;; esac
done

command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "qemu-system-x86_64 is not installed"

# The kernel: the newest /boot/vmlinuz-* whose module tree exists, or the one
# given. The modules must match it exactly, so the version comes from its name.
if [ -z "$kernel" ]; then
  for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    v="${k#/boot/vmlinuz-}"
    if [ -r "$k" ] && [ -f "/lib/modules/$v/modules.dep" ]; then kernel="$k"; break; fi
  done
fi
[ -n "$kernel" ] || skip "no readable /boot/vmlinuz-* with a matching /lib/modules tree"
[ -r "$kernel" ] || skip "kernel $kernel is not readable"
kver="${MIRU_QEMU_KVER:-${kernel##*/vmlinuz-}}"
moddir="/lib/modules/$kver"
[ -f "$moddir/modules.dep" ] || skip "no module tree $moddir for kernel $kernel"

command -v cpio >/dev/null 2>&1 || die "cpio is not installed"
command -v gzip >/dev/null 2>&1 || die "gzip is not installed"
busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  if [ -x "$b" ] && ! LC_ALL=C ldd "$b" >/dev/null 2>&1; then busybox="$b"; break; fi
done
[ -n "$busybox" ] || die "a statically linked busybox is needed (package busybox-static)"

mkdir -p "$work"
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}

cp "$busybox" "$root/bin/busybox"

# A program linked dynamically (sanitizer builds cannot link statically)
# brings its shared libraries and loader along.
add_libraries() {
  LC_ALL=C ldd "$1" >/dev/null 2>&1 || return 0
  while read -r lib; do
    [ -n "$lib" ] || continue
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done < <(LC_ALL=C ldd "$1" | awk '/=> \//{print $3} /^[[:space:]]*\//{print $1}')
}
# Our own programs go in without their debug sections: the whole root lives in
# the guest's memory.
copy_program() {
  cp "$1" "$2"
  if command -v strip >/dev/null 2>&1; then strip --strip-debug "$2" 2>/dev/null || true; fi
  chmod 0755 "$2"
}
copy_program "$guest" "$root/miru-guest"
add_libraries "$guest"
# One argument a line; /init reads them back as they were.
: > "$root/miru-guest.args"
for a in "${guest_args[@]}"; do printf '%s\n' "$a" >> "$root/miru-guest.args"; done
for x in "${extras[@]}"; do
  [ -f "$x" ] || die "program $x not found"
  copy_program "$x" "$root/bin/$(basename "$x")"
  add_libraries "$x"
done

# Modules and everything they depend on, in an order that insmod accepts
# (dependencies first), taken from modules.dep.
# Only the controller of the mode is loaded, so that QEMU's other default
# devices stay invisible to the guest.
wanted=(cdrom scsi_common scsi_mod sr_mod sg isofs udf nls_utf8)
case "$mode" in
  ide) wanted+=(libata ata_piix ata_generic) ;;
  virtio) wanted+=(virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_scsi) ;;
esac
declare -A modpath=() done_mod=()
while IFS= read -r line; do
  p="${line%%:*}"
  n="${p##*/}"; n="${n%%.ko*}"; n="${n//-/_}"
  modpath[$n]="$p"
done < "$moddir/modules.dep"

order=()
add_module() {
  local n="${1//-/_}" p dep
  [ -z "${done_mod[$n]:-}" ] || return 0
  done_mod[$n]=1
  p="${modpath[$n]:-}"
  if [ -z "$p" ]; then
    # Built into the kernel: nothing to load.
    grep -q "/${n//_/[-_]}.ko" "$moddir/modules.builtin" 2>/dev/null && return 0
    die "module $n is neither in $moddir/modules.dep nor built in"
  fi
  for dep in $(grep -E "^${p//./\\.}:" "$moddir/modules.dep" | cut -d: -f2-); do
    dn="${dep##*/}"; dn="${dn%%.ko*}"
    add_module "$dn"
  done
  order+=("$p")
}
for m in "${wanted[@]}"; do add_module "$m"; done

: > "$root/modules.order"
for p in "${order[@]}"; do
  n="${p##*/}"; base="${n%%.ko*}.ko"
  case "$n" in
    *.ko) cp "$moddir/$p" "$root/lib/modules/$base" ;;
    *.ko.xz) xz -dc "$moddir/$p" > "$root/lib/modules/$base" ;;
    *.ko.zst) zstd -dcq "$moddir/$p" > "$root/lib/modules/$base" ;;
    *.ko.gz) gzip -dc "$moddir/$p" > "$root/lib/modules/$base" ;;
    *) die "unknown module file $p" ;;
  esac
  echo "$base" >> "$root/modules.order"
done

cat > "$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# The engine's named locks live in POSIX shared memory.
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm
export HOME=/tmp XDG_RUNTIME_DIR=/tmp/run XDG_STATE_HOME=/tmp/state XDG_CACHE_HOME=/tmp/cache
mkdir -p -m 0700 /tmp/run
while read -r m; do
  insmod "/lib/modules/$m" 2>/dev/null || echo "MIRU-GUEST-INSMOD-FAILED=$m"
done < /modules.order
dmesg -n 1
# Both drives appear once the controller has been probed.
i=0
while [ ! -e /dev/sr1 ] || [ ! -e /dev/sg1 ]; do
  i=$((i + 1))
  [ $i -gt 600 ] && break
  sleep 0.1
done
set --
while IFS= read -r a; do set -- "$@" "$a"; done < /miru-guest.args
echo "MIRU-GUEST-BEGIN"
/miru-guest "$@"
echo "MIRU-GUEST-RC=$?"
echo "MIRU-GUEST-END"
sync
poweroff -f
EOF
chmod 0755 "$root/init"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet -R 0:0) \
  | gzip -1 > "$work/initramfs.gz"

accel_args=(-accel tcg)
if [ "$accel" = kvm ]; then
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || die "--accel kvm asked for but /dev/kvm is not usable"
  accel_args=(-accel kvm)
fi

# QEMU's option syntax takes a doubled comma for a comma in a value.
iso_opt="${iso//,/,,}"
case "$mode" in
  ide) drive_args=(-drive "file=$iso_opt,media=cdrom,if=ide,index=0,format=raw,readonly=on"
                   -drive "if=ide,index=2,media=cdrom") ;;
  virtio) drive_args=(-device virtio-scsi-pci,id=scsi0
                      -device scsi-cd,drive=cd0,bus=scsi0.0,scsi-id=0,lun=0
                      -drive "if=none,id=cd0,file=$iso_opt,media=cdrom,format=raw,readonly=on"
                      -device scsi-cd,drive=cd1,bus=scsi0.0,scsi-id=1,lun=0
                      -drive "if=none,id=cd1,media=cdrom") ;;
esac

echo "run_guest: kernel $kernel, accel ${accel_args[1]}, mode $mode" >&2
# no_timer_check: on a loaded host the emulated timer may tick late while the
# kernel checks its interrupt routing, and the kernel then panics at boot
# ("IO-APIC + timer doesn't work").
rc=0
timeout --kill-after=5 "$timeout_s" qemu-system-x86_64 \
  "${accel_args[@]}" -nographic -no-reboot -m 512 -smp 1 \
  -kernel "$kernel" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet no_timer_check" \
  "${drive_args[@]}" \
  -nic none \
  </dev/null >"$work/console.log" 2>"$work/qemu.err" || rc=$?
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  die "the guest did not power off within $timeout_s s (console in $work/console.log)"
fi
[ "$rc" -eq 0 ] || die "qemu failed with $rc: $(head -c 2000 "$work/qemu.err")"
grep -q "MIRU-GUEST-END" "$work/console.log" || die "the guest program did not finish (console in $work/console.log)"
exit 0
