#!/bin/sh
# Usage: keepmount_unit_test.sh <build dir>
# The installed systemd unit starts the keepmount and keepmount-mountpoint that the same
# install put in place, whatever prefix the install was given; systemd finds nothing to say
# against it; tee-supplicant, once the unit is enabled, requires it; and the mount point it
# prepares takes no files until keepmount is mounted on it.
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
helper="$work/prefix/libexec/keepmount-mountpoint"
for line in "ExecStartPre=$helper prepare /data/tee" "ExecStartPost=$helper wait /data/tee"; do
    if ! grep -qxF "$line" "$unit" || [ ! -x "$helper" ]; then
        echo "the unit lacks '$line' naming the installed keepmount-mountpoint" >&2
        exit 1
    fi
done
# In a mount namespace of its own, so nothing is left mounted here: a dead mount is
# dropped (a tmpfs stands for it), and the bare folder is left read-only, twice over.
if ! unshare -m --propagation private sh -c '
    set -eu
    dir=$1/data/tee
    mkdir -p "$dir"
    mount -t tmpfs dead "$dir"
    "$2" prepare "$dir"
    "$2" prepare "$dir"
    if grep -q "^dead $dir " /proc/self/mounts; then exit 1; fi
    grep -q " $dir [^ ]* ro[, ]" /proc/self/mounts
    if touch "$dir/file" 2>/dev/null; then exit 1; fi
' sh "$work" "$helper"; then
    echo "keepmount-mountpoint prepare did not leave a bare read-only folder" >&2
    exit 1
fi
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is missing (Debian's systemd package; scripts/setup.sh installs it)" >&2
    exit 1
fi
if ! grep -qx "RequiredBy=tee-supplicant.service" "$unit"; then
    echo "the unit is not required by tee-supplicant.service" >&2
    exit 1
fi
# As "systemctl enable keepmount" leaves them: tee-supplicant (Debian's unit, in short)
# with keepmount among its requirements.
cp "$unit" "$work/"
printf '[Unit]\nDescription=TEE Supplicant\n[Service]\nExecStart=/bin/true\n' >"$work/tee-supplicant.service"
mkdir "$work/tee-supplicant.service.requires"
ln -s ../keepmount.service "$work/tee-supplicant.service.requires/keepmount.service"
said=$(cd "$work" && systemd-analyze verify --man=no ./keepmount.service ./tee-supplicant.service 2>&1) || {
    echo "systemd-analyze verify failed: $said" >&2
    exit 1
}
if [ -n "$said" ]; then
    echo "systemd-analyze verify has something to say: $said" >&2
    exit 1
fi
echo "the installed unit starts the installed keepmount and verifies"
