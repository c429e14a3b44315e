#!/bin/sh
# Boots Debian's cloud kernel (unpacked by tools/deps) under QEMU with TABLE added to the ACPI
# tables and prints what the kernel's iBFT driver shows in /sys/firmware/ibft, one
# "IBFT path=value" line per attribute, then "IBFT-END".
# Usage: ibft_kernel.sh TABLE KERNEL_DIR
set -eu
table=$1
kernel_dir=$2
vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || { echo "no kernel under $kernel_dir (tools/deps)" >&2; exit 2; }
modules=$(ls -d "$kernel_dir"/lib/modules/* | head -n 1)/kernel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/lib" "$root/proc" "$root/sys"
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$modules/drivers/scsi/iscsi_boot_sysfs.ko" "$modules/drivers/firmware/iscsi_ibft.ko" "$root/lib/"
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
insmod /lib/iscsi_boot_sysfs.ko
insmod /lib/iscsi_ibft.ko
for f in /sys/firmware/ibft/*/*; do
  [ -f "$f" ] && echo "IBFT ${f#/sys/firmware/ibft/}=$(cat "$f")"
done
echo IBFT-END
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd"
timeout 180 qemu-system-x86_64 -accel tcg -m 256 -nographic -monitor none -no-reboot \
  -bios /usr/share/seabios/bios-256k.bin -kernel "$vmlinuz" -initrd "$work/initrd" \
  -append "console=ttyS0 panic=-1 quiet" -acpitable file="$table" </dev/null | tr -d '\r' | grep '^IBFT'
