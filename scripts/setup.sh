#!/bin/sh
# Installs the Debian packages this project builds, tests and runs with, only those missing.
#   scripts/setup.sh                   for building and running here (x86-64 or any native build)
#   scripts/setup.sh --target aarch64  also the aarch64 cross compiler, the arm64 development
#                                      packages of the dependencies (Debian multiarch), qemu-user
#                                      to run what was built, and the 32-bit Arm compiler the
#                                      trusted applications are checked with
#   scripts/setup.sh --target system   also qemu-system-arm and what fetches and builds the
#                                      emulated board's firmware (scripts/system/)
set -eu

packages="g++ cmake make pkg-config python3 util-linux clang-format help2man
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 liblog4cplus-dev libssl-dev openssl systemd tshark"
foreign=""
case "${1:-}" in
"") ;;
--target)
    case "${2:-}" in
    aarch64 | system)
        foreign=arm64
        packages="$packages g++-aarch64-linux-gnu binutils-aarch64-linux-gnu gcc-arm-linux-gnueabihf
          qemu-user libfuse3-dev:arm64 liblog4cplus-dev:arm64 libssl-dev:arm64
          libgtest-dev:arm64 libgmock-dev:arm64"
        # The emulated board, and what downloads and builds its firmware and TAs (the TA
        # dev kit signs TAs with python3-cryptography).
        [ "$2" = aarch64 ] ||
            packages="$packages qemu-system-arm dpkg-dev cpio python3 python3-cryptography debian-archive-keyring"
        ;;
    *) echo "usage: $0 [--target aarch64|system]" >&2; exit 2 ;;
    esac
    ;;
*) echo "usage: $0 [--target aarch64|system]" >&2; exit 2 ;;
esac

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: $1 (run as root to do it)" >&2
        exit 1
    fi
}

updated=""
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    need_root "the $foreign architecture is not enabled for packages"
    echo "setup: enabling $foreign packages (dpkg --add-architecture $foreign)"
    dpkg --add-architecture "$foreign"
    apt-get update
    updated=yes
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    need_root "missing packages:$missing"
    echo "setup: installing$missing"
    [ -n "$updated" ] || apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi
