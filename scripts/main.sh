#!/bin/sh
# Installs what is missing, builds, and runs a short tour of the deliverables on this machine.
# Each deliverable adds its own step as scripts/tour/NN-name.sh; they run in order.
# The build is the one scripts/test.sh makes (build/, same options), so running both
# commands builds once.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

mkdir -p "$root/build"
log="$root/build/main-build.log"
echo "main: building in build/ (the first time takes about 5 minutes on 2 cores; log in $log)"
"$root/scripts/build.sh" "$root/build" -DTETHRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 &
builder=$!
while kill -0 "$builder" 2>/dev/null; do
    progress=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 || true)
    [ -z "$progress" ] || printf '\rmain: building %s' "$progress"
    sleep 2
done
if ! wait "$builder"; then
    echo
    tail -n 40 "$log" >&2
    echo "main: the build failed (whole log: $log)" >&2
    exit 1
fi
printf '\rmain: built              \n'

for step in "$root"/scripts/tour/*.sh; do
    sh "$step" "$root/build"
done
