#!/bin/sh
# The worked-example packet of the host link, cut at maximum packet size 14 and reassembled.
set -eu
build=$1
echo "== libtethra: the set-state message 'state 9 = 50', framed and reassembled"
"$build/tools/hostlink-tour"
echo
