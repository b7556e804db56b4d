# The first boot's checks, sourced by /init once keepmount and tee-supplicant run.
# /exchange holds the host's inputs and settings.sh (XTEST_TESTS, the xtest selection).
. /exchange/settings.sh
cd /exchange

# certta in OP-TEE: a device key generated inside the TEE, a signature, and a device
# certificate from the host's template (the host verifies both); sealta seals data that the
# second boot unseals. All of it lands in the const partition through keepmount.
check certta-provision certta-client provision --issuer-key issuer.pem
check certta-sign certta-client sign --digest digest.bin --out signature-boot1.bin
check certta-make-cert certta-client make-cert --mac 00:11:22:33:44:55 --template template.der \
    --out device.pem --pem
check sealta-seal sealta-client seal --in plain.bin --out sealed.bin

# keepmount killed while xtest's storage tests write, restarted as its unit does; the
# series below then runs on the same partition. xtest's own --clear-storage drops the
# objects of the test cases the kill cut short.
keepmount_killed_and_restarted() {
    timeout 300 xtest regression_6 >/tmp/xtest-killed.log 2>&1 &
    xtest_pid=$!
    sleep "$KILL_AFTER_SECONDS"
    kill -9 "$keepmount_pid" || return 1
    # The series must have been cut short, or the kill came too late to show anything.
    if wait "$xtest_pid"; then
        echo "xtest's storage series ended before keepmount was killed"
        return 1
    fi
    tail -n 5 /tmp/xtest-killed.log
    start_keepmount || return 1
    xtest --clear-storage
}
check keepmount-kill-9 keepmount_killed_and_restarted

# xtest with tee-supplicant's storage on keepmount, then on a tmpfs for comparison. On
# keepmount the storage series runs a case at a time, each with the number of partition
# writes it caused ("@writer-runs CASE N" on the console).
xtest_counting_writer_runs() {
    result=0
    others=""
    storage=""
    for selection in $XTEST_TESTS; do
        if [ "$selection" = regression_6 ]; then storage=yes; else others="$others $selection"; fi
    done
    # shellcheck disable=SC2086
    [ -z "$others" ] || xtest $others || result=1
    if [ -n "$storage" ]; then
        for n in $(seq 6001 6021); do
            before=$(writer_runs)
            xtest "regression_$n" >/tmp/xtest-case.log 2>&1 || result=1
            cat /tmp/xtest-case.log
            grep -q "^0 test cases" /tmp/xtest-case.log && continue  # (no such case)
            echo "@writer-runs regression_$n $(($(writer_runs) - before))" >/dev/console
        done
    fi
    return $result
}
check xtest-on-keepmount xtest_counting_writer_runs
mkdir -p /tmp/tee
switch_storage /tmp/tee
# shellcheck disable=SC2086
check xtest-on-tmpfs xtest $XTEST_TESTS

# The TA result-code tables, each test on its own freshly emptied storage.
fresh_storage_run() {
    rm -rf /tmp/tee-fresh
    mkdir -p /tmp/tee-fresh
    switch_storage /tmp/tee-fresh || return 1
    ta_results_test --gtest_filter="$1"
}
for test in $(ta_results_test --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'); do
    check "ta-results:$test" fresh_storage_run "$test"
done

# Another local user reaches nothing in the tree.
other_user_is_refused() {
    for command in "ls /data/tee" "cat /data/tee/_lock" "touch /data/tee/x"; do
        out=$(su -s /bin/sh nobody -c "$command" 2>&1) && { echo "nobody: $command worked"; return 1; }
        echo "nobody: $command: $out"
        case $out in *"Permission denied"*) ;; *) return 1 ;; esac
    done
    [ ! -e /data/tee/x ]
}
check keepmount-refuses-other-users other_user_is_refused

# tee-supplicant as a user of its own, as a product should run it: keepmount, told that
# user, lets it store through the locked tree (xtest's first storage case). Then back as
# before, for what follows.
supplicant_as_its_own_user() {
    stop_supplicant
    stop_keepmount
    start_keepmount -o supplicant_user=teesupplicant || return 1
    chown teesupplicant /dev/teepriv0 || return 1
    start_supplicant /data/tee teesupplicant || return 1
    ps -o user,args | grep "[t]ee-supplicant"
    certta-client is-provisioned >/dev/null 2>&1 || true # the first TA load after a storage change
    xtest regression_6001
    result=$?
    stop_supplicant
    stop_keepmount
    chown root /dev/teepriv0
    start_keepmount && start_supplicant /data/tee || return 1
    return $result
}
check supplicant-as-its-own-user supplicant_as_its_own_user

# hostlink over the second serial line (a 16550 UART), against hostsim on the host.
HOSTLINK_TTY=/dev/ttyS0
# The largest value a state takes (Bin16), in a message larger than one packet.
big_value=$(head -c 65535 /dev/zero | tr '\0' 'a')
hostlink_big_value() {
    # A packet of 64 KiB takes a while on the line: wait for its acknowledgement longer.
    hostlink --device "$HOSTLINK_TTY" --ack-timeout 5000 set "MetaTitle=str:$big_value" --wait 5000 || return 1
    hostlink --device "$HOSTLINK_TTY" get MetaTitle --wait 5000 | tee /dev/stderr | grep -q "size: 65535"
}
# monitor prints a state change the host sends once the layer reads the line ("@hostlink
# monitor-ready" on the console tells the host when).
hostlink_monitor() {
    hostlink -v --device "$HOSTLINK_TTY" monitor >/tmp/monitor.out 2>/tmp/monitor.err &
    monitor_pid=$!
    i=0
    until grep -q "communication started" /tmp/monitor.err; do
        [ $i -lt 100 ] || { kill "$monitor_pid"; return 1; }
        i=$((i + 1))
        sleep 0.1
    done
    echo "@hostlink monitor-ready" >/dev/console
    i=0
    until grep -q "StateChangedMessage" /tmp/monitor.out; do
        [ $i -lt 300 ] || break
        i=$((i + 1))
        sleep 0.1
    done
    kill "$monitor_pid"
    wait "$monitor_pid"
    cat /tmp/monitor.out
    grep -q "StateChangedMessage" /tmp/monitor.out
}
check hostlink-set hostlink --device "$HOSTLINK_TTY" set PlayerVolume=50 --wait 2000
hostlink_get() {
    hostlink --device "$HOSTLINK_TTY" get PlayerVolume | tee /dev/stderr | grep -q "value: 50"
}
check hostlink-get hostlink_get
check hostlink-64-kib-value hostlink_big_value
check hostlink-monitor hostlink_monitor
