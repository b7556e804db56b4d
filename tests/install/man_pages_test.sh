#!/bin/sh
# Usage: man_pages_test.sh <build dir> <man dir, relative to the prefix>
# Every installed program comes with its manual page, made from its --help: the runtime
# install carries hostlink(1) and keepmount(8), the stand-ins' install fw_printconst(8) and
# fw_setconst(8), each naming its program and showing its usage.
set -eu
build=$1
mandir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
cmake --install "$build" --prefix "$work/standins" --component standins >/dev/null
for page in runtime/man1/hostlink.1 runtime/man8/keepmount.8 standins/man8/fw_printconst.8 \
    standins/man8/fw_setconst.8; do
    prefix=${page%%/*}
    file="$work/$prefix/$mandir/${page#*/}"
    program=$(basename "${page%.*}")
    [ -s "$file" ] || fail "the $prefix install has no $mandir/${page#*/}"
    grep -q "^\\.SH NAME" "$file" || fail "$file has no NAME section"
    # help2man makes "Usage:" a synopsis; libfuse's "usage:" (keepmount) stays as it is.
    grep -Eq "^\\.SH SYNOPSIS|^usage: $program " "$file" || fail "$file shows no usage"
    grep -q "$program" "$file" || fail "$file does not name $program"
done
[ -e "$work/runtime/$mandir/man8/fw_printconst.8" ] && fail "the runtime install carries a stand-in's page"
echo "manual pages installed with their programs"
