#!/bin/sh
# Installs what is missing, builds with warnings as errors and runs every test.
#   scripts/test.sh             the normal build, in build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer + UBSan, in build-sanitize/
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

if [ "${1:-}" = "--sanitize" ]; then
    dir="$root/build-sanitize"
    extra="-DTETHRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
else
    dir="$root/build"
    extra="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi

# shellcheck disable=SC2086
"$root/scripts/build.sh" "$dir" -DTETHRA_WERROR=ON $extra
cd "$dir"
ctest --output-on-failure --timeout 300 -j "$(nproc)"
