#!/bin/sh
# Configures and builds into a build folder.  Usage: scripts/build.sh <build-dir> [cmake options...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" "$@"
cmake --build "$dir" --parallel "$(nproc)"
