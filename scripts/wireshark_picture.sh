#!/bin/sh
# Makes the README's picture of the link in Wireshark, and the matching tshark -V text:
# records a set and a get between hostlink and hostsim on a pseudo-terminal, opens the
# device's capture in Wireshark (with the dissector from the build) on a virtual X
# display, and takes a screenshot.
#   scripts/wireshark_picture.sh        (after scripts/test.sh has built build/)
# Needs wireshark-qt, xvfb, imagemagick, xdotool and tshark; writes
# docs/wireshark-hostlink.png and docs/wireshark-hostlink.txt.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
lua="$build/tools/hostlink.lua"
for tool in wireshark Xvfb import xdotool tshark; do
    command -v "$tool" >/dev/null || {
        echo "wireshark_picture: $tool is missing (apt-get install wireshark-qt xvfb imagemagick xdotool tshark)" >&2
        exit 1
    }
done
[ -f "$lua" ] || { echo "wireshark_picture: build the project first ($lua is missing)" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
    for pid in ${hostsim:-} ${wireshark:-} ${xvfb:-}; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The exchange: hostsim plays the host, hostlink the device, both over a pseudo-terminal.
mkfifo "$work/hostsim.in"
"$build/tools/hostsim" --pty --max-packet-size 24 <"$work/hostsim.in" >"$work/hostsim.out" &
hostsim=$!
exec 3>"$work/hostsim.in"
for _ in 1 2 3 4 5 6 7 8 9 10; do
    grep -q '^pty: ' "$work/hostsim.out" 2>/dev/null && break
    sleep 0.2
done
pty=$(sed -n 's/^pty: //p' "$work/hostsim.out")
capture="$work/link.pcapng"
"$build/tools/hostlink" --device "$pty" --capture "$capture" --max-packet-size 24 --wait 2000 \
    set PlayerVolume=50 PowerState=Online "MetaTitle=str:Hello, Wireshark" >/dev/null
cp "$capture" "$work/set.pcapng"
exec 3>&-

# The packet that completes the set message: the one with the message name.
packet=$(tshark -X lua_script:"$lua" -2 -r "$work/set.pcapng" -T fields -e frame.number \
    -Y hostlink.msg.name 2>/dev/null | head -n 1)
tshark -X lua_script:"$lua" -2 -r "$work/set.pcapng" -V -O hostlink -Y "frame.number == $packet" \
    2>/dev/null >"$root/docs/wireshark-hostlink.txt"

Xvfb :71 -screen 0 1280x1180x24 >/dev/null 2>&1 &
xvfb=$!
sleep 1
mkdir -p "$work/home/.config/wireshark"
HOME="$work/home" DISPLAY=:71 wireshark -X lua_script:"$lua" -r "$work/set.pcapng" -g "$packet" \
    -geometry 1280x1180+0+0 >/dev/null 2>&1 &
wireshark=$!
sleep 8
# Every subtree of the packet open, the capture's own frame tree closed: select the row
# (rows are 17 pixels from y 120), click the first line of the details pane (y 638 in a
# 1180-pixel window), expand all (Ctrl+Right) and close that first line again (Left).
DISPLAY=:71 xdotool mousemove 300 $((120 + 17 * (packet - 1))) click 1
sleep 1
DISPLAY=:71 xdotool mousemove 100 638 click 1
sleep 0.5
DISPLAY=:71 xdotool key ctrl+Right
sleep 0.5
DISPLAY=:71 xdotool key Left
sleep 1
DISPLAY=:71 import -window root "$root/docs/wireshark-hostlink.png"
echo "wrote docs/wireshark-hostlink.png and docs/wireshark-hostlink.txt (packet $packet)"
