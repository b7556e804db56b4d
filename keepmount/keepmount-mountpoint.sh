#!/bin/sh
# The folder keepmount mounts on, made ready before the daemon starts and watched until it
# has mounted. keepmount.service and the emulated board both start keepmount through this.
#
#   keepmount-mountpoint prepare DIR  drops a dead mount a crashed keepmount left on DIR
#                                     ("Transport endpoint is not connected", on which even
#                                     mkdir fails), creates DIR and binds it read-only onto
#                                     itself: while keepmount is not mounted there the bare
#                                     folder takes no files, not even from root (tee-supplicant
#                                     would store objects in it that the next mount hides).
#                                     The bind stays under keepmount's mount and outlives it.
#   keepmount-mountpoint wait DIR     returns once keepmount has mounted DIR, or fails after
#                                     10 s (keepmount sends no readiness notification).
set -eu
usage() { echo "usage: keepmount-mountpoint prepare|wait DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
dir=$2

case "$1" in
prepare)
    umount -l "$dir" 2>/dev/null || true
    mkdir -p "$dir"
    if ! mountpoint -q "$dir"; then
        mount --bind "$dir" "$dir"
        mount -o remount,bind,ro "$dir"
    fi
    ;;
wait)
    i=0
    until grep -q " $dir fuse" /proc/self/mounts; do
        if [ $i -ge 100 ]; then
            echo "keepmount-mountpoint: keepmount did not mount $dir within 10 s" >&2
            exit 1
        fi
        i=$((i + 1))
        sleep 0.1
    done
    ;;
*) usage ;;
esac
