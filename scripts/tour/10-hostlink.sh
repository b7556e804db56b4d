#!/bin/sh
# The worked-example packet of the host link, cut at maximum packet size 14, reassembled
# and printed as the logs show it.
set -eu
build=$1
echo "== libtethra: the set-state message 'state 9 = 50', framed, reassembled and printed"
"$build/tools/hostlink-tour"
echo
