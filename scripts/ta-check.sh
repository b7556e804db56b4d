#!/bin/sh
# Compiles the trusted applications as the device's TA dev kit does, for 32-bit Arm (Thumb,
# position independent) with OP-TEE's usual warnings, against our TA headers, and fails on
# any warning.  Usage: scripts/ta-check.sh [C compiler, default arm-linux-gnueabihf-gcc]
# (The host build runs the same sources under the host TEE; a device build uses `make`
# with TA_DEV_KIT_DIR and CROSS_COMPILE in ta/<name>/.)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cc=${1:-arm-linux-gnueabihf-gcc}
warnings="-Wall -Wextra -Werror -Wcast-align -Werror-implicit-function-declaration
  -Wfloat-equal -Wformat=2 -Wformat-nonliteral -Wformat-security -Winit-self
  -Wmissing-declarations -Wmissing-format-attribute -Wmissing-include-dirs
  -Wmissing-noreturn -Wmissing-prototypes -Wnested-externs -Wpointer-arith -Wshadow
  -Wstrict-prototypes -Wswitch-default -Wwrite-strings -Wno-missing-field-initializers
  -Wno-format-zero-length"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count=0
for ta in "$root"/ta/*/; do
    name=$(basename "$ta")
    for source in "$ta"*.c; do
        # shellcheck disable=SC2086
        "$cc" -std=c11 -Os -fpic -mthumb $warnings -I"$root/platform/tee/include" \
            -I"$ta" -I"$ta/include" -c "$source" -o "$out/$name-$(basename "$source").o"
        count=$((count + 1))
    done
done
echo "ta-check: $count trusted application sources compile for 32-bit Arm ($cc) without a warning"
