#!/bin/sh
# Installs what is missing, builds, and runs a short tour of the deliverables on this machine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

echo "== libtethra: the worked-example packet, cut and reassembled"
"$root/build/tools/hostlink-tour"
