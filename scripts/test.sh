#!/bin/sh
# Installs what is missing, builds with warnings as errors and runs every test.
#   scripts/test.sh             the normal build, in build/, after checking every source
#                               against its clang-format style (scripts/format.sh)
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer + UBSan, in build-sanitize/
#   scripts/test.sh --tsan      the tests that run threads under ThreadSanitizer, in build-tsan/
#   scripts/test.sh --target aarch64
#                               cross-built for the device's userland, in build-aarch64/, every
#                               test run under qemu-user; then the trusted applications compiled
#                               for 32-bit Arm (scripts/ta-check.sh)
#   scripts/test.sh --target system [--full-xtest | --xtest "ID..."]
#                               the device's software on the real OP-TEE under emulation
#                               (scripts/system/test.sh: xtest with its storage on keepmount,
#                               certta and sealta through libteec, hostlink over a serial line)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
""|--sanitize|--tsan) "$root/scripts/setup.sh" ;;
--target) "$root/scripts/setup.sh" --target "${2:-}" ;;  # refuses any other target
*) echo "usage: $0 [--sanitize | --tsan | --target aarch64|system]" >&2; exit 2 ;;
esac

if [ "${1:-}" = --target ] && [ "${2:-}" = system ]; then
    shift 2
    exec "$root/scripts/system/test.sh" "$@"
fi

select=""
case "${1:-}" in
--sanitize)
    dir="$root/build-sanitize"
    extra="-DTETHRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
    ;;
--tsan)
    dir="$root/build-tsan"
    extra="-DTETHRA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DTETHRA_BUILD_BENCHMARKS=OFF"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    # Not the install test (its consumers are built without the sanitizer) nor the
    # corpus replays (one thread each).
    select="-LE install|fuzz"
    ;;
--target)
    dir="$root/build-aarch64"
    extra="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/aarch64-linux-gnu.cmake
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTETHRA_BUILD_BENCHMARKS=OFF"
    ;;
"")
    dir="$root/build"
    extra="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
    ;;
esac

# A source that differs from its clang-format style fails the normal suite before it builds.
if [ -z "${1:-}" ]; then
    started=$(date +%s)
    "$root/scripts/format.sh" --check
    echo "time: format check $(($(date +%s) - started)) s"
fi

# shellcheck disable=SC2086
"$root/scripts/build.sh" "$dir" -DTETHRA_WERROR=ON $extra
cd "$dir"
# shellcheck disable=SC2086
ctest --output-on-failure --timeout 300 -j "$(nproc)" $select
if [ "${1:-}" = "--target" ]; then
    "$root/scripts/ta-check.sh"
fi
