#!/bin/sh
# Prints a TA's UUID in its text form (a0c8cf82-4352-40b5-a5c4-e864617cae38), read from the
# TA's contract header, the one place it is written: "#define MACRO { 0x..., ... }".
# The CMake build and the TA dev kit Makefiles both take it from here.
#   scripts/ta_uuid.sh HEADER MACRO
set -eu
[ $# -eq 2 ] || { echo "usage: $0 HEADER MACRO" >&2; exit 2; }
awk -v macro="$2" '
    !on && $1 == "#define" && $2 == macro { on = 1 }
    on { text = text $0 }
    on && /}[ \t]*}/ { exit }
    END {
        text = substr(text, index(text, "{"))
        gsub(/[{} \t\\]|0x/, "", text)
        split("8 4 4 2 2 2 2 2 2 2 2", width, " ")
        if (split(text, part, ",") != 11) exit 1
        for (i = 1; i <= 11; i++)
            if (length(part[i]) != width[i] || part[i] !~ /^[0-9a-fA-F]+$/) exit 1
        printf "%s-%s-%s-%s%s-%s%s%s%s%s%s\n", part[1], part[2], part[3], part[4], part[5],
            part[6], part[7], part[8], part[9], part[10], part[11]
    }' "$1" | tr 'A-F' 'a-f' | grep . || { echo "$0: no UUID $2 in $1" >&2; exit 1; }
