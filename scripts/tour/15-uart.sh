#!/bin/sh
# The host link over a UART with no hardware: the host-processor simulator serves a
# pseudo-terminal, and the hostlink tool sets and reads a state through libtethra's UART
# layer, as the streaming software would.
set -eu
build=$1
echo "== hostlink over a UART: a simulated host processor on a pseudo-terminal"
work=$(mktemp -d /tmp/hostlink-tour.XXXXXX)
sim=
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/commands"
"$build/tools/hostsim" --pty < "$work/commands" > "$work/host.log" 2>&1 &
sim=$!
exec 3> "$work/commands"  # hostsim runs until this closes
i=0
until grep -q '^pty: ' "$work/host.log"; do
    i=$((i + 1)); [ $i -lt 250 ] || { echo "hostsim did not start" >&2; cat "$work/host.log" >&2; exit 1; }
    sleep 0.02
done
pty=$(sed -n 's/^pty: //p' "$work/host.log")
echo "-- hostsim serves $pty"
run() { echo "\$ $*" | sed "s|$pty|/dev/pts/N|g"; "$@" 2>&1 | sed "s|$pty|/dev/pts/N|g"; }
run "$build/tools/hostlink" --device "$pty" set PlayerVolume=50
run "$build/tools/hostlink" --device "$pty" get PlayerVolume
echo quit >&3
exec 3>&-
wait "$sim"
sim=
echo "-- what the host processor received and answered"
grep -v '^pty: ' "$work/host.log" | sed "s|$pty|/dev/pts/N|g"
echo
