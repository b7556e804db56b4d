# Shell functions of the emulated device, sourced by /init and by each boot's checks.

keepmount_pid=""
supplicant_pid=""

# As keepmount.service does, through the same keepmount-mountpoint: the folder made ready,
# the daemon in the foreground, and on only once the tree is mounted. Arguments are more
# options for keepmount (the unit's are allow_other alone; the board adds its partition's
# size).
start_keepmount() {
    /usr/libexec/keepmount-mountpoint prepare /data/tee || return 1
    keepmount /data/tee -f -o allow_other -o partition_size="$CONSTPART_SIZE" "$@" >>/tmp/keepmount.log 2>&1 &
    keepmount_pid=$!
    /usr/libexec/keepmount-mountpoint wait /data/tee
}

# tee-supplicant as Debian 13's tee-supplicant.service starts it: by its full path, as
# root; keepmount lets it write to the locked tree because it runs that program. With a
# second argument, as that user instead (who must own /dev/teepriv0).
start_supplicant() {
    if [ -n "${2:-}" ]; then
        su -s /bin/sh "$2" -c "exec /usr/sbin/tee-supplicant --fs-parent-path=$1" >>/tmp/tee-supplicant.log 2>&1 &
    else
        /usr/sbin/tee-supplicant --fs-parent-path="$1" >>/tmp/tee-supplicant.log 2>&1 &
    fi
    supplicant_pid=$!
    # It is ready once it has opened the supplicant device.
    i=0
    until ls -l "/proc/$supplicant_pid/fd" 2>/dev/null | grep -q teepriv; do
        [ $i -lt 100 ] || { echo "guest: tee-supplicant did not start"; return 1; }
        i=$((i + 1))
        sleep 0.1
    done
}

# tee-supplicant on another storage folder. OP-TEE looks for a TA in its secure storage
# before it asks for the file, and the first such look after the folder changed under it
# fails (TEEC_ERROR_GENERIC from the session it was loading for): a device never changes
# folders, so a session opened here first takes that failure.
switch_storage() {
    stop_supplicant
    start_supplicant "$1" || return 1
    certta-client is-provisioned >/dev/null 2>&1 || true
}

stop_keepmount() {
    [ -n "$keepmount_pid" ] || return 0
    kill "$keepmount_pid" 2>/dev/null
    wait "$keepmount_pid" 2>/dev/null
    keepmount_pid=""
}

stop_supplicant() {
    [ -n "$supplicant_pid" ] || return 0
    kill "$supplicant_pid" 2>/dev/null
    wait "$supplicant_pid" 2>/dev/null
    supplicant_pid=""
}

# The runs of the partition writer so far (the stand-in counts them in
# $CONSTPART_WRITE_LOG, see /init).
writer_runs() {
    if [ -f "$CONSTPART_WRITE_LOG" ]; then wc -l <"$CONSTPART_WRITE_LOG"; else echo 0; fi
}

# check NAME COMMAND...: one line the host reads, "@check NAME ok|failed SECONDS".
check() {
    name=$1
    shift
    start=$(date +%s)
    if "$@" >"/tmp/check-$name.log" 2>&1; then result=ok; else result=failed; fi
    echo "@check $name $result $(($(date +%s) - start))"
    if [ "$result" = failed ]; then
        tail -n 40 "/tmp/check-$name.log" | sed "s/^/@log $name: /"
    fi
    cp "/tmp/check-$name.log" "/exchange/check-$name.log" 2>/dev/null
    [ "$result" = ok ]
}
