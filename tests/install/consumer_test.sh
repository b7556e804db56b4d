#!/bin/sh
# Usage: consumer_test.sh <build dir> <consumer.cpp> [compiler flags]
set -eu
build=$1
source=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
expected="0xfeff - sop"

# pkg-config
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --exists tethra
# shellcheck disable=SC2046,SC2086
g++ -std=c++17 $flags "$source" -o "$work/by-pkgconfig" \
    $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tethra) \
    -Wl,-rpath,"$work/prefix/lib"
"$work/by-pkgconfig" | grep -qx "$expected"

# CMake package
mkdir "$work/cmake"
cat > "$work/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(tethra REQUIRED)
add_executable(consumer "$source")
target_link_libraries(consumer PRIVATE tethra::tethra)
CMAKE
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake/build" >/dev/null
"$work/cmake/build/consumer" | grep -qx "$expected"
echo "installed libtethra serves pkg-config and CMake consumers"
