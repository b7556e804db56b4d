#!/bin/sh
# sealta on the host TEE: seal a file twice (a fresh IV each time, so the sealed forms
# differ), unseal it and compare; then unseal a blob made "at the factory" through the
# unwrap TA stand-in.
set -eu
build=$1
client="$build/tools/sealta-client"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TEE_HOST_STORAGE_DIR="$work/storage"

echo "== sealta: seal and unseal a file on a fresh host TEE"
printf 'ssid=home\npsk=correct horse battery staple\n' >"$work/wifi.conf"
"$client" seal --in "$work/wifi.conf" --out "$work/wifi.sealed.1"
"$client" seal --in "$work/wifi.conf" --out "$work/wifi.sealed.2"
echo "plain $(wc -c <"$work/wifi.conf") bytes; sealed $(wc -c <"$work/wifi.sealed.1") bytes:"
od -An -tx1 -N32 "$work/wifi.sealed.1"
if cmp -s "$work/wifi.sealed.1" "$work/wifi.sealed.2"; then
    echo "the two sealed forms are the same" >&2
    exit 1
fi
echo "a second seal of the same file differs (fresh IV):"
od -An -tx1 -N32 "$work/wifi.sealed.2"
"$client" unseal --in "$work/wifi.sealed.2" --out "$work/wifi.unsealed"
cmp "$work/wifi.conf" "$work/wifi.unsealed" && echo "unsealed: the same bytes as the original"

echo "-- data sealed elsewhere goes to the unwrap TA"
printf 'factory token 0123456789\n' >"$work/token"
"$build/tools/unwrap-blob" --in "$work/token" --out "$work/token.blob"
"$client" unseal --foreign --in "$work/token.blob" --out "$work/token.out"
printf 'unwrapped: '
cat "$work/token.out"
echo
