#!/bin/sh
# Usage: consumer_test.sh <build dir> <consumer.cpp> <compiler flags> <C compiler> <C++ compiler>
#                         <nm> <libdir> [<emulator> <toolchain file>]
# Installs the build into a temporary prefix as a device image gets it, checks that nothing
# of the stand-ins came along, that libtethra exports only its own versioned symbols and
# that every installed header compiles on its own; then adds the stand-ins (the serial
# library libtethra needs to run here) and builds a consumer with pkg-config and one with
# find_package(tethra), and runs both (under the emulator in a cross build).
set -eu
build=$1 source=$2 flags=$3 cc=$4 cxx=$5 nm=$6 libdir=$7
emulator=${8:-}
toolchain=${9:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -e "$prefix/$libdir/libtethra.so.1" ] || fail "no libtethra.so.1 in $prefix/$libdir"
for standin in "$libdir/libserlane.so.1" include/serlane sbin/fw_setconst sbin/fw_printconst; do
    [ ! -e "$prefix/$standin" ] || fail "the default install put the stand-in $standin in place"
done

# Only our symbols, all of them versioned.
symbols=$("$nm" -D --defined-only "$prefix/$libdir/libtethra.so.1")
unversioned=$(echo "$symbols" | grep -v '@@TETHRA_1$' | grep -v ' A TETHRA_1$' || true)
[ -z "$unversioned" ] || fail "exported without the version TETHRA_1:
$unversioned"
foreign=$("$nm" -D --defined-only -C "$prefix/$libdir/libtethra.so.1" |
    awk '{ $1 = ""; $2 = ""; print }' | grep -E '^ +(std::|void std::|__gnu_cxx::)' || true)
[ -z "$foreign" ] || fail "standard-library code exported:
$foreign"

# Every installed header compiles on its own; the flat codec headers as C too.
check_headers() {
    dir=$1
    for header in "$dir"/*.h; do
        name=$(basename "$header")
        printf '#include <%s>\n' "$name" > "$work/one.cpp"
        "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$dir" "$work/one.cpp" ||
            fail "$header does not compile on its own"
        case "$name" in hostlink_*.h)
            printf '#include <%s>\n' "$name" > "$work/one.c"
            "$cc" -std=c11 -fsyntax-only -Wall -Wextra -Werror -I"$dir" "$work/one.c" ||
                fail "$header does not compile on its own as C" ;;
        esac
    done
}
check_headers "$prefix/include/tethra"

cmake --install "$build" --prefix "$prefix" --component standins >/dev/null
check_headers "$prefix/include/serlane"
expected="0xfeff - sop"

# pkg-config, seeing the target's .pc files (log4cplus) and the installed tethra.pc
if [ -n "$toolchain" ]; then
    triplet=$(basename "$libdir")
    PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
    export PKG_CONFIG_LIBDIR
fi
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_PATH
pkg-config --exists tethra || fail "pkg-config does not find tethra"
[ -d "$(pkg-config --variable=includedir tethra)/tethra" ] ||
    fail "pkg-config's include folder $(pkg-config --variable=includedir tethra)/tethra is missing"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$source" -o "$work/by-pkgconfig" $(pkg-config --cflags --libs tethra) \
    -Wl,-rpath,"$prefix/$libdir"
# shellcheck disable=SC2086
$emulator "$work/by-pkgconfig" | grep -qx "$expected" || fail "the pkg-config consumer did not work"

# CMake package
mkdir "$work/cmake"
cat > "$work/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(tethra REQUIRED)
add_executable(consumer "$source")
target_link_libraries(consumer PRIVATE tethra::tethra)
CMAKE
set -- -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags"
[ -z "$toolchain" ] || set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake -S "$work/cmake" -B "$work/cmake/build" "$@" >/dev/null
cmake --build "$work/cmake/build" >/dev/null
# shellcheck disable=SC2086
$emulator "$work/cmake/build/consumer" | grep -qx "$expected" || fail "the CMake consumer did not work"
echo "installed libtethra: only its own symbols, headers that stand alone, pkg-config and CMake consumers in $libdir"
