#!/bin/sh
# Assembles the emulated device's root file system as an initramfs (a cpio archive).
#   Usage: rootfs.sh CACHE DEVICE_STAGE OUT
# DEVICE_STAGE is a tree of our own programs for the device, as installed with DESTDIR
# (keepmount, libtethra, hostlink, the stand-in partition tools, the TA clients built
# against OP-TEE's libteec, and our TAs in usr/lib/optee_armtz).
#
# The userland is Debian 13's: its C library and the libraries of tee-supplicant, xtest and
# libteec, with our programs (cross-built on Debian 12, so needing nothing newer) on top.
# One library comes from Debian 12: libfuse3.so.3, which keepmount is built against and
# Debian 13 replaced by libfuse3.so.4. Busybox and the kernel's modules are Debian 12's.
set -eu
cache=$1
stage=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
unpacked="$cache/unpacked"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/etc" "$root/proc" "$root/sys" \
    "$root/dev" "$root/root"
# A merged /usr, as on Debian 13.
for d in bin sbin lib; do ln -s "usr/$d" "$root/$d"; done

# Debian 13 packages: everything under usr/ (documentation and manuals left out).
for tree in "$unpacked"/trixie-*; do
    case "$(basename "$tree")" in
    trixie-optee-os_* | trixie-optee-os-dev_* | trixie-optee-client-dev_*) continue ;; # build-time only
    esac
    (cd "$tree" && find . -path ./usr/share -prune -o \( -type f -o -type l \) -print) |
        while read -r f; do
            mkdir -p "$root/$(dirname "$f")"
            cp -a "$tree/$f" "$root/$f"
        done
done
cp -a "$unpacked"/bookworm-libfuse3-3_*/lib/aarch64-linux-gnu/libfuse3.so.3* "$root/usr/lib/aarch64-linux-gnu/"
cp "$unpacked"/bookworm-busybox-static_*/bin/busybox "$root/usr/bin/busybox"
ln -s busybox "$root/usr/bin/sh"

# The kernel modules the device needs, each after the ones it depends on.
kernel_tree=$(echo "$unpacked"/bookworm-linux-image-[0-9]*)
version=$(ls "$kernel_tree/lib/modules")
modules="$kernel_tree/lib/modules/$version/kernel"
module_path() { find "$modules" -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" | head -n 1; }
module_depends() {
    aarch64-linux-gnu-objcopy -O binary --only-section=.modinfo "$1" /dev/stdout |
        tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '
}
: >"$root/etc/modules.order"
add_module() {
    local path dep
    path=$(module_path "$1")
    [ -n "$path" ] || { echo "rootfs: no kernel module $1" >&2; exit 1; }
    grep -qx "/lib/modules/$(basename "$path")" "$root/etc/modules.order" && return 0
    for dep in $(module_depends "$path"); do add_module "$dep"; done
    mkdir -p "$root/lib/modules"
    cp "$path" "$root/lib/modules/"
    echo "/lib/modules/$(basename "$path")" >>"$root/etc/modules.order"
}
for m in virtio_mmio 9pnet_virtio 9p fuse tee optee; do add_module "$m"; done

# Our programs, libraries and TAs; then the device's start-up.
cp -a "$stage/." "$root/"
cp "$here/guest/init" "$root/init"
cp "$here/guest/device.sh" "$root/etc/device.sh"
chmod 755 "$root/init"
# root; teesupplicant, a user of tee-supplicant's own; nobody, another local user, whom
# keepmount must turn away.
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' \
    'teesupplicant:x:990:990:tee-supplicant:/nonexistent:/bin/sh' \
    'nobody:x:65534:65534:nobody:/nonexistent:/bin/sh' >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'teesupplicant:x:990:' 'nogroup:x:65534:' >"$root/etc/group"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
