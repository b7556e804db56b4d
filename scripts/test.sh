#!/bin/sh
# Installs what is missing, builds with warnings as errors and runs every test.
#   scripts/test.sh             the normal build, in build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer + UBSan, in build-sanitize/
#   scripts/test.sh --tsan      the tests that run threads under ThreadSanitizer, in build-tsan/
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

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
*)
    dir="$root/build"
    extra="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
    ;;
esac

# shellcheck disable=SC2086
"$root/scripts/build.sh" "$dir" -DTETHRA_WERROR=ON $extra
cd "$dir"
# shellcheck disable=SC2086
ctest --output-on-failure --timeout 300 -j "$(nproc)" $select
