#!/bin/sh
# Usage: keepmount_unit_test.sh <build dir>
# The installed systemd unit starts the keepmount that the same install put in place,
# whatever prefix the install was given.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component runtime >/dev/null
unit="$work/prefix/lib/systemd/system/keepmount.service"
exe=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
if [ "$exe" != "$work/prefix/sbin/keepmount" ] || [ ! -x "$exe" ]; then
    echo "the unit starts '$exe', not the installed $work/prefix/sbin/keepmount" >&2
    exit 1
fi
if command -v systemd-analyze >/dev/null; then
    cp "$unit" "$work/"
    (cd "$work" && systemd-analyze verify --man=no keepmount.service)
fi
echo "the installed unit starts the installed keepmount"
