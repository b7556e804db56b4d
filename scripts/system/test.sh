#!/bin/bash
# The device's software on the real OP-TEE, under emulation (qemu-system-aarch64, TCG):
# TF-A, OP-TEE OS and its TA dev kit, tee-supplicant, libteec and xtest from Debian 13; the
# kernel and busybox from Debian 12; certta and sealta built with the real dev kit; the TA
# clients against the real libteec; keepmount, the stand-in partition tools and hostlink
# from the aarch64 cross build. Two boots share one const partition (a folder on this
# machine); hostsim plays the host processor on the guest's second serial line.
#
#   Usage: scripts/system/test.sh [--full-xtest | --xtest "ID..."]
#     --full-xtest   xtest's whole regression set (about 20 minutes emulated per storage)
#                    instead of its core and secure-storage series (1000 and 6000)
#     --xtest "ID..." only these xtest cases (substrings of their ids, as xtest takes
#                    them: "regression_6001 regression_4"), for a quicker round
# Prints one line per check and "N passed, N failed"; exit status 1 on any failure.
# Downloads and the firmware build are cached in $TETHRA_SYSTEM_CACHE (default
# ~/.cache/tethra-system); the guest's console logs stay in build-system/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/scripts/system"
cache=${TETHRA_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tethra-system}
work="$root/build-system"
xtest_tests="regression_1 regression_6"
usage() { echo "usage: $0 [--full-xtest | --xtest \"ID...\"]" >&2; exit 2; }
case "${1:-}" in
"") ;;
--full-xtest) xtest_tests="-t regression" ;;
--xtest) [ -n "${2:-}" ] || usage; xtest_tests=$2 ;;
*) usage ;;
esac

passed=0
failed=0

# Whatever ends this script (a failure, Ctrl-C, a timeout's signal) ends the board and
# hostsim with it; both are this script's own children.
qemu_pid=""
hostsim_pid=""
end_children() {
    local pid
    for pid in "$qemu_pid" "$hostsim_pid"; do
        if [ -n "$pid" ] && [ "$pid" -gt 0 ]; then kill "$pid" 2>/dev/null || true; fi
    done
}
trap end_children EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
report() { # report ok|failed NAME [DETAIL]
    if [ "$1" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    printf '%-7s %s%s\n' "$1" "$2" "${3:+ ($3)}"
}
# step NAME COMMAND...: runs a preparation step and says how long it took.
step() {
    name=$1
    shift
    started=$(date +%s)
    "$@"
    echo "time: $name $(($(date +%s) - started)) s"
}

mkdir -p "$work" "$cache"

# --- The platform and our programs for it -----------------------------------------------
step "download (cached)" "$here/fetch.sh" "$cache"
flash=
firmware() { flash=$("$here/firmware.sh" "$cache" | tail -n 1); }
step "TF-A (cached)" firmware
unpacked="$cache/unpacked"
kernel=$(echo "$unpacked"/bookworm-linux-image-[0-9]*/boot/vmlinuz-*)
devkit=$(echo "$unpacked"/trixie-optee-os-dev_*/usr/lib/optee-os-dev/vexpress-qemu_armv8a)
client_dev=$(echo "$unpacked"/trixie-optee-client-dev_*/usr)

toolchain="$root/cmake/toolchains/aarch64-linux-gnu.cmake"
cross_build() {
    # The configuration of scripts/test.sh --target aarch64, so both share build-aarch64/.
    cmake -S "$root" -B "$root/build-aarch64" -DTETHRA_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTETHRA_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$root/build-aarch64" --parallel "$(nproc)" \
        --target tethra keepmount hostlink serlane fw_printconst fw_setconst >/dev/null
}
step "aarch64 cross build" cross_build

optee_clients() {
    # libteec comes from Debian 13, whose C library is newer than this machine's: its own
    # undefined symbols are resolved on the device, not checked here.
    cmake -S "$root" -B "$root/build-aarch64-optee" -DTETHRA_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTETHRA_BUILD_BENCHMARKS=OFF -DTETHRA_TEE_CLIENT=optee \
        -DCMAKE_PREFIX_PATH="$client_dev" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--allow-shlib-undefined >/dev/null
    cmake --build "$root/build-aarch64-optee" --parallel "$(nproc)" \
        --target certta-client sealta-client ta_results_test >/dev/null
}
step "TA clients against OP-TEE's libteec" optee_clients

tas() {
    for ta in certta sealta; do
        make -s -C "$root/ta/$ta" TA_DEV_KIT_DIR="$devkit" CROSS_COMPILE=aarch64-linux-gnu- \
            O="$work/ta/$ta" CFG_WERROR=y PYTHON3=/usr/bin/python3 >/dev/null
    done
}
step "TAs with OP-TEE's dev kit" tas

native_tools() {
    # hostsim, certta-template and fw_printconst run on this machine, from the normal build.
    [ -f "$root/build/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$root/build" -DTETHRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build" --parallel "$(nproc)" --target hostsim certta-template fw_printconst >/dev/null
}
step "host tools" native_tools

stage="$work/stage"
initramfs="$work/initramfs.cpio"
assemble() {
    rm -rf "$stage"
    DESTDIR="$stage" cmake --install "$root/build-aarch64" --prefix /usr --component runtime >/dev/null
    DESTDIR="$stage" cmake --install "$root/build-aarch64" --prefix /usr --component standins >/dev/null
    for program in certta-client sealta-client; do
        cp "$root/build-aarch64-optee/tools/$program" "$stage/usr/bin/"
    done
    cp "$root/build-aarch64-optee/tests/ta_results/ta_results_test" "$stage/usr/bin/"
    mkdir -p "$stage/usr/lib/optee_armtz"
    cp "$work/ta"/*/*.ta "$stage/usr/lib/optee_armtz/"
    "$here/rootfs.sh" "$cache" "$stage" "$initramfs"
}
step "root file system" assemble

# --- Inputs from the host -----------------------------------------------------------------
exchange="$work/exchange"
partition="$work/partition"
rm -rf "$exchange" "$partition"
mkdir -p "$exchange" "$partition"
host_inputs() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$exchange/issuer.pem" 2>/dev/null
    openssl req -x509 -new -key "$exchange/issuer.pem" -subj "/C=DE/O=Example/CN=Example Device CA" \
        -days 3650 -out "$exchange/issuer-cert.pem"
    "$root/build/tools/certta-template" --issuer-key "$exchange/issuer.pem" \
        --issuer-cert "$exchange/issuer-cert.pem" --out "$exchange/template.der" >/dev/null
    echo "a message" | openssl dgst -sha256 -binary >"$exchange/digest.bin"
    head -c 1000 /dev/urandom >"$exchange/plain.bin"
    # Sourced by the guest's shell: the selection goes in single quotes, each of its own
    # single quotes written as '\''.
    printf "XTEST_TESTS='%s'\nKILL_AFTER_SECONDS=20\n" "${xtest_tests//\'/\'\\\'\'}" >"$exchange/settings.sh"
}
step "host inputs" host_inputs

# --- Boots ---------------------------------------------------------------------------------
# boot NAME CHECKS TIMEOUT: boots the board once with CHECKS as the guest's boot.sh, with
# hostsim on the second serial line; the console goes to build-system/NAME.console.log.
boot() {
    name=$1
    console="$work/$name.console.log"
    cp "$2" "$exchange/boot.sh"
    # hostsim first: its pseudo-terminal is the board's second serial line. Its commands
    # come through a FIFO this script holds open.
    rm -f "$work/hostsim.in"
    mkfifo "$work/hostsim.in"
    "$root/build/tools/hostsim" --pty <"$work/hostsim.in" >"$work/$name.hostsim.log" 2>&1 &
    hostsim_pid=$!
    exec 3>"$work/hostsim.in"
    i=0
    until pty=$(sed -n 's/^pty: //p' "$work/$name.hostsim.log") && [ -n "$pty" ]; do
        [ $i -lt 100 ] || { echo "system: hostsim did not start" >&2; return 1; }
        i=$((i + 1))
        sleep 0.1
    done
    size=$(stat -c %s "$initramfs")
    # The kernel is TF-A's BL33, preloaded where BL2 hands over; -kernel only carries the
    # command line into the device tree. The initramfs is preloaded too, named by initrd=.
    # A Cortex-A57 rather than QEMU's "max" CPU: with "max" (QEMU 7.2), xtest's 1006 (basic
    # OS features) leaves a CPU stuck and the kernel stalls, whatever the storage. A guest
    # that panics reboots at once (panic=-1), and -no-reboot turns that into qemu's end.
    timeout "$3" qemu-system-aarch64 \
        -machine virt,secure=on,virtualization=off,gic-version=3 -cpu cortex-a57 \
        -smp 2 -m 1024 -nographic -monitor none -no-reboot \
        -bios "$flash" -kernel "$kernel" \
        -append "console=ttyAMA0 rdinit=/init initrd=0x48000000,$size loglevel=4 panic=-1" \
        -device loader,file="$kernel",addr=0x60000000,force-raw=on \
        -device loader,file="$initramfs",addr=0x48000000,force-raw=on \
        -serial stdio -serial file:"$work/$name.secure.log" \
        -fsdev local,id=constpart,path="$partition",security_model=none \
        -device virtio-9p-device,fsdev=constpart,mount_tag=constpart \
        -fsdev local,id=exchange,path="$exchange",security_model=none \
        -device virtio-9p-device,fsdev=exchange,mount_tag=exchange \
        -chardev serial,id=hostlink,path="$pty" -device pci-serial,chardev=hostlink \
        >"$console" 2>&1 &
    qemu_pid=$!
    # The monitor check asks, on the console, for a state change from the host processor.
    sent=""
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ -z "$sent" ] && grep -q "^@hostlink monitor-ready" "$console"; then
            echo "send 04 00 01 09 00 cc 1e" >&3 # StateChangedMessage: PlayerVolume = 30
            sent=yes
        fi
        sleep 1
    done
    status=0
    wait "$qemu_pid" || status=$?
    qemu_pid=""
    echo quit >&3
    exec 3>&-
    wait "$hostsim_pid" || true
    hostsim_pid=""
    [ "$status" -eq 0 ] || report failed "$name: the board ran past its time limit or failed" \
        "qemu exit status $status, see $console"
    grep -q "^@checks-complete" "$console" ||
        report failed "$name: the checks did not all run" "see $console"
    # Each check's line, and its log lines when it failed.
    tr -d '\r' <"$console" >"$console.tmp" && mv "$console.tmp" "$console"
    sed -n 's/^@check \([^ ]*\) \([a-z]*\) \([0-9]*\)$/\2 \1 \3/p' "$console" >"$work/$name.checks"
    while read -r result check seconds; do
        report "$result" "$check" "$seconds s"
        [ "$result" = ok ] || { grep -F "@log $check: " "$console" | sed 's/^@log [^ ]* /    /' || true; }
    done <"$work/$name.checks"
}

started=$(date +%s)
boot boot1 "$here/guest/boot1.sh" 3000
echo "time: first boot $(($(date +%s) - started)) s"
# How often each of xtest's storage cases made keepmount write the partition.
sed -n 's/^@writer-runs //p' "$work/boot1.console.log" >"$work/writer-runs.txt"
if [ -s "$work/writer-runs.txt" ]; then
    echo "partition writes per xtest storage case (also in $work/writer-runs.txt):"
    sed 's/^/  /' "$work/writer-runs.txt"
fi

# A client thread rewriting its template in shared memory while certta works on it.
grep -h "^rewritten template: " "$exchange"/check-ta-results:*.log 2>/dev/null | sed 's/^/on OP-TEE, /' || true

# What the first boot made, verified here as a relying party would.
openssl x509 -in "$exchange/device.pem" -pubkey -noout >"$exchange/device-public.pem" 2>/dev/null || true
verify_signature() { # FILE
    openssl pkeyutl -verify -pubin -inkey "$exchange/device-public.pem" -in "$exchange/digest.bin" \
        -sigfile "$1" -pkeyopt digest:sha256
}
# host_check NAME COMMAND...: a check run here, reported like the guest's.
host_check() {
    name=$1
    shift
    if "$@" >/dev/null 2>&1; then report ok "host: $name"; else report failed "host: $name"; fi
}
host_check "openssl verify accepts the device certificate" \
    openssl verify -CAfile "$exchange/issuer-cert.pem" "$exchange/device.pem"
host_check "the signature verifies with the certificate's public key" \
    verify_signature "$exchange/signature-boot1.bin"

started=$(date +%s)
boot boot2 "$here/guest/boot2.sh" 300
echo "time: second boot $(($(date +%s) - started)) s"
host_check "the second boot signs with the first boot's key" \
    verify_signature "$exchange/signature-boot2.bin"

# The partition as the host sees it after power-off.
echo "the const partition's TEE_ variables after power-off:"
CONSTPART_FILE="$partition/variables" "$root/build/sbin/fw_printconst" |
    sed -n 's/^\(TEE_[^=]*\)=\(.*\)$/\1 \2/p' |
    while read -r variable value; do
        printf '  %s (%s bytes of Base64)\n' "$variable" "${#value}"
    done || report failed "host: the const partition reads after power-off"

grep -h "^time: " "$work"/boot*.console.log 2>/dev/null || true
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
