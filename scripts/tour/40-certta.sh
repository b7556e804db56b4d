#!/bin/sh
# certta on the host TEE: provision a fresh key store, sign a digest with the device key
# and check the signature with openssl.
set -eu
build=$1
client="$build/tools/certta-client"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TEE_HOST_STORAGE_DIR="$work/storage"

echo "== certta: provision a fresh host TEE and sign a digest"
printf 'before provisioning: '
"$client" is-provisioned
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/issuer.pem" 2>/dev/null
"$client" provision --issuer-key "$work/issuer.pem"
printf 'after provisioning:  '
"$client" is-provisioned
echo "a message for the device to sign" >"$work/message.txt"
openssl dgst -sha256 -binary "$work/message.txt" >"$work/digest.bin"
"$client" sign --digest "$work/digest.bin" --out "$work/signature.bin"
"$client" public-key --out "$work/device-public.pem"
printf 'openssl on the signature: '
openssl dgst -sha256 -verify "$work/device-public.pem" -signature "$work/signature.bin" \
    "$work/message.txt"
echo
