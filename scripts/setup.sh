#!/bin/sh
# Installs the Debian packages this project builds, tests and runs with, only those missing.
set -eu

packages="g++ cmake make pkg-config python3 util-linux
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 liblog4cplus-dev libssl-dev openssl"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "setup: installing$missing"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi
