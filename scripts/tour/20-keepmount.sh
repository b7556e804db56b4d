#!/bin/sh
# keepmount on a temporary folder with a file-backed partition: unlock, write and read a
# file with ordinary commands, unmount, mount again, and the file is still there.
#
# A device has the partition tools at /sbin; here the build's stand-ins are bound over
# /sbin inside a private mount namespace, so nothing is installed and the mount stays
# out of this machine's view. Needs root and /dev/fuse.
set -eu
build=$1
echo "== keepmount: a tree kept in the const partition"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "keepmount tour: needs root and /dev/fuse" >&2
    exit 1
fi
if ! mountpoint -q /; then
    # Its mount cannot be made private, so the tour's mounts would leak out of its namespace.
    echo "keepmount tour: / is not a mount point here (a chroot or a container?); make it one first (mount --bind DIR DIR)" >&2
    exit 1
fi
work=$(mktemp -d /tmp/keepmount-tour.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mnt"
printf 'BOOT_COUNT=7\n' > "$work/partition"

unshare --mount --propagation private sh -eu -c '
build=$1; work=$2; M=$work/mnt
export CONSTPART_FILE=$work/partition
mount --bind "$build/sbin" /sbin

start() {
    "$build/keepmount/keepmount" "$M" -f 2>>"$work/stderr" &
    pid=$!
    i=0
    until grep -q " $M " /proc/self/mountinfo; do
        i=$((i + 1)); [ $i -lt 500 ] || { echo "keepmount did not mount" >&2; cat "$work/stderr" >&2; exit 1; }
        sleep 0.02
    done
}
stop() { umount "$M"; wait $pid; }
run() { echo "\$ $1" | sed "s|$M|/mnt|g"; sh -c "$1" 2>&1 | sed "s|$M|/mnt|g" || true; }
trap "umount \"$M\" 2>/dev/null || true" EXIT

start
echo "-- mounted on /mnt; the tree starts read-only"
run "ls -l $M"
run "mkdir $M/tee"
echo "-- unlock by writing 0 into /_lock, then use it"
run "printf 0 | dd of=$M/_lock conv=notrunc status=none; cat $M/_lock"
run "mkdir $M/tee && echo \"secure object\" > $M/tee/obj && cat $M/tee/obj"
stop
echo "-- unmounted; mount again"
start
run "ls -l $M $M/tee; cat $M/tee/obj"
stop
echo "-- the partition file (other variables untouched)"
cat "$CONSTPART_FILE"
' tour "$build" "$work"
echo
