#!/bin/sh
# Usage: system_serial_test.sh <build dir> <source dir> <libdir> [<toolchain file>]
# A device build links the device's own serial library, an installed package, and builds
# no stand-in: here the stand-in, installed into a temporary prefix, plays the device's
# library, and libtethra is configured against it with TETHRA_SERIAL_LIBRARY=system.
set -eu
build=$1 src=$2 libdir=$3
toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/device" --component standins >/dev/null
set -- -DTETHRA_SERIAL_LIBRARY=system -DTETHRA_BUILD_TESTS=OFF -DTETHRA_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/device"
[ -z "$toolchain" ] || set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
PKG_CONFIG_PATH="$work/device/$libdir/pkgconfig" cmake -S "$src" -B "$work/build" "$@" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "configuring against the installed serial library failed"; }
cmake --build "$work/build" --target tethra --parallel 2 >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "building libtethra against the installed serial library failed"; }

lib="$work/build/src/lib/hostlink/libtethra.so.1"
[ -e "$lib" ] || fail "no $lib"
find "$work/build" -name 'libserlane*' | grep -q . && fail "the build made a serial library of its own"
readelf -d "$lib" | grep -q 'NEEDED.*\[libserlane.so.1\]' || fail "libtethra does not need libserlane.so.1"
# The link line names the installed library.
grep -rq "$work/device/$libdir/libserlane.so" "$work/build/src/lib/hostlink/CMakeFiles/tethra.dir/" ||
    grep -rq -- "-L$work/device/$libdir" "$work/build/src/lib/hostlink/CMakeFiles/tethra.dir/" ||
    fail "libtethra was not linked against the installed serial library"
echo "libtethra builds against an installed serial library and builds no stand-in"
