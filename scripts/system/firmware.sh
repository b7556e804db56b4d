#!/bin/sh
# Builds the boot firmware of the emulated board once per TF-A and OP-TEE version: TF-A
# for QEMU's virt machine (GICv3, which Debian's OP-TEE for QEMU expects) with OP-TEE (Debian's prebuilt vexpress-qemu_armv8a OS) as BL32,
# dispatched by opteed, and the Linux kernel as BL33, preloaded by QEMU at 0x60000000 and
# entered with the device tree's address in x0.  The result is flash.bin: BL1 at the start
# of the boot flash and the FIP at 256 KiB, as QEMU's virt machine reads it.
#   Usage: firmware.sh CACHE   (prints the path of flash.bin on its last line)
set -eu
cache=$1
tfa=$(cat "$cache/tfa-source")
optee=$(echo "$cache"/unpacked/trixie-optee-os_*/usr/lib/optee/vexpress-qemu_armv8a)
out="$cache/firmware/$(basename "$tfa")+$(basename "$(dirname "$(dirname "$(dirname "$(dirname "$optee")")")")")"
if [ ! -f "$out/flash.bin" ]; then
    echo "firmware: building TF-A ($(basename "$tfa")) with OP-TEE as BL32" >&2
    rm -rf "$out.tmp"
    mkdir -p "$out.tmp"
    # Debian's own build passes --param=min-pagesize=0: GCC 12 otherwise takes the fixed
    # MMIO addresses for null-pointer arithmetic and warns.
    make -C "$tfa" -j "$(nproc)" BUILD_BASE="$out.tmp/build" \
        CROSS_COMPILE=aarch64-linux-gnu- CFLAGS=--param=min-pagesize=0 LDFLAGS= \
        PLAT=qemu QEMU_USE_GIC_DRIVER=QEMU_GICV3 SPD=opteed BL32_RAM_LOCATION=tdram \
        BL32="$optee/tee-header_v2.bin" BL32_EXTRA1="$optee/tee-pager_v2.bin" \
        BL32_EXTRA2="$optee/tee-pageable_v2.bin" \
        ARM_LINUX_KERNEL_AS_BL33=1 PRELOADED_BL33_BASE=0x60000000 \
        all fip >"$out.tmp/build.log" 2>&1 ||
        { tail -n 30 "$out.tmp/build.log" >&2; echo "firmware: TF-A build failed ($out.tmp/build.log)" >&2; exit 1; }
    release="$out.tmp/build/qemu/release"
    cp "$release/bl1.bin" "$out.tmp/flash.bin"
    dd if="$release/fip.bin" of="$out.tmp/flash.bin" bs=64k seek=4 status=none
    rm -rf "$out"
    mv "$out.tmp" "$out"
fi
echo "$out/flash.bin"
