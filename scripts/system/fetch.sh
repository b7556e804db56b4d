#!/bin/sh
# Downloads and unpacks the platform the device's software runs on under emulation, into a
# cache outside the checkout, keyed by package versions, so a second run downloads nothing:
#   - Debian 13 (trixie), arm64: OP-TEE OS for QEMU armv8 with its TA dev kit, xtest with its
#     TAs, tee-supplicant, libteec and the userland they and our programs run on;
#   - Debian 13's source of TF-A (arm-trusted-firmware), built by firmware.sh;
#   - Debian 12 (this machine's release), arm64: the kernel with its modules and busybox.
# Debian 13 packages are taken by name through apt with private sources and lists; nothing
# is installed into the machine.  Usage: fetch.sh CACHE  (prints nothing but progress)
set -eu
cache=$1
apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/debs"

# The mirror this machine uses for Debian 12 serves Debian 13 too.
mirror=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1)
[ -n "$mirror" ] || { echo "fetch: no Debian mirror found in /etc/apt" >&2; exit 1; }
cat > "$apt_dir/sources/trixie.sources" <<EOF
Types: deb deb-src
URIs: $mirror
Suites: trixie
Components: main
Architectures: arm64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

trixie_apt() {
    command=$1
    shift
    "$command" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources" \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status=/dev/null \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
        -o Dir::Cache::Archives="$apt_dir/archives" \
        -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o quiet=1 -o APT::Sandbox::User=root "$@"
}

# The lists are refreshed once a day at most.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null)" ]; then
    echo "fetch: reading Debian 13's package lists from $mirror"
    trixie_apt apt-get update >/dev/null
fi

# Debian 13 binaries: OP-TEE and the guest's userland.
trixie_packages="optee-os optee-os-dev optee-test-qemu tee-supplicant libteec2 optee-client-dev
  libckteec0t64 libseteec0t64 libteeacl0.1.0t64
  libc6 libgcc-s1 libstdc++6 libssl3t64 openssl-provider-legacy zlib1g libzstd1
  liblog4cplus-2.0.5t64"
# Debian 12 (this machine's release), arm64: kernel, busybox, and the FUSE library our
# keepmount is built against (Debian 13 has moved on to libfuse3.so.4).
bookworm_packages="linux-image-arm64:arm64 busybox-static:arm64 libfuse3-3:arm64"

# download RELEASE PACKAGE...: each .deb lands in $cache/debs once per version.
download() {
    how=$1
    shift
    # One policy query for all of them: "package version" lines.
    if [ "$how" = trixie ]; then
        trixie_apt apt-cache policy "$@"
    else
        apt-cache policy "$@"
    fi | awk '/^[^ ]/ { sub(":$", ""); package = $0 } /^  Candidate:/ { print package, $2 }' >"$cache/versions"
    for package in "$@"; do
        version=$(awk -v p="$package" '$1 == p { print $2 }' "$cache/versions")
        [ -n "$version" ] && [ "$version" != "(none)" ] ||
            { echo "fetch: no package $package in Debian's $how" >&2; exit 1; }
        name=${package%%:*}
        stamp="$cache/debs/$how-$name-$(echo "$version" | tr ':' '_').ok"
        if [ -f "$stamp" ]; then
            ls "$cache/debs/$how-$name"_*.deb >>"$cache/wanted"
            continue
        fi
        echo "fetch: $package $version ($how)"
        rm -f "$cache/debs/$how-$name"_*.deb
        (cd "$cache/debs" && if [ "$how" = trixie ]; then
            trixie_apt apt-get download "$package=$version" >/dev/null
        else
            apt-get -o quiet=1 -o APT::Sandbox::User=root download "$package=$version" >/dev/null
        fi && for f in "$name"_*.deb; do mv "$f" "$how-$f"; done)
        ls "$cache/debs/$how-$name"_*.deb >>"$cache/wanted"
        touch "$stamp"
    done
}
: >"$cache/wanted"
download trixie $trixie_packages
# The meta package names the kernel; take that one.
download bookworm $bookworm_packages
kernel=$(dpkg-deb -f "$cache/debs"/bookworm-linux-image-arm64_*.deb Depends | sed -n 's/^\(linux-image-[^ ,]*\).*/\1/p')
download bookworm "$kernel:arm64"

# Only the versions just asked for stay: a newer kernel or library replaces the old one
# rather than landing beside it.
for deb in "$cache/debs"/*.deb; do
    grep -qxF "$deb" "$cache/wanted" || rm -f "$deb"
done
mkdir -p "$cache/unpacked"
for tree in "$cache/unpacked"/*; do
    [ -f "$cache/debs/$(basename "$tree").deb" ] || rm -rf "$tree"
done

# Unpack every package into its own tree once (keyed by the .deb's name, which holds its
# version); rootfs.sh then gathers them.
for deb in "$cache/debs"/*.deb; do
    tree="$cache/unpacked/$(basename "$deb" .deb)"
    [ -d "$tree" ] || { dpkg-deb -x "$deb" "$tree.tmp" && mv "$tree.tmp" "$tree"; }
done

# TF-A's source, from Debian 13.
tfa_version=$(trixie_apt apt-cache showsrc arm-trusted-firmware | sed -n 's/^Version: //p' | head -n 1)
tfa="$cache/src/arm-trusted-firmware-$tfa_version"
if [ ! -d "$tfa" ]; then
    echo "fetch: arm-trusted-firmware $tfa_version (source)"
    rm -rf "$cache/src.tmp"
    mkdir -p "$cache/src.tmp"
    (cd "$cache/src.tmp" && trixie_apt apt-get source --download-only "arm-trusted-firmware=$tfa_version" >/dev/null &&
        dpkg-source --no-check -x ./*.dsc tree >/dev/null)
    mkdir -p "$cache/src"
    mv "$cache/src.tmp/tree" "$tfa"
    rm -rf "$cache/src.tmp"
fi
echo "$tfa" > "$cache/tfa-source"

# optee-client-dev's libteec.so points at libteec2's library: a build links against both.
client_dev=$(echo "$cache"/unpacked/trixie-optee-client-dev_*/usr/lib/aarch64-linux-gnu)
cp -a "$cache"/unpacked/trixie-libteec2_*/usr/lib/aarch64-linux-gnu/libteec.so.* "$client_dev/"
