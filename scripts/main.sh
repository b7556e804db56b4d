#!/bin/sh
# Installs what is missing, builds, and runs a short tour of the deliverables on this machine.
# Each deliverable adds its own step as scripts/tour/NN-name.sh; they run in order.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for step in "$root"/scripts/tour/*.sh; do
    sh "$step" "$root/build"
done
