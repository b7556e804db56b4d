#!/bin/sh
# certta on the host TEE: provision a fresh key store, sign a digest with the device key
# and check the signature with openssl; then make a certificate template under an issuer
# CA and turn it into the device's own certificate, which openssl verifies.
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

echo "-- the device certificate"
export TEE_HOST_DEVICE_ID=12345678-9abc-def0-0102-030405060708
openssl req -x509 -new -key "$work/issuer.pem" -subj "/C=DE/O=Tethra/CN=Tethra Device CA" \
    -days 3650 -out "$work/issuer-cert.pem" 2>/dev/null
"$build/tools/certta-template" --issuer-key "$work/issuer.pem" --issuer-cert "$work/issuer-cert.pem" \
    --out "$work/template.der"
echo "template: $(wc -c <"$work/template.der") bytes, signed by the issuer, with placeholders"
"$client" make-cert --mac 00:11:22:33:44:55 --template "$work/template.der" \
    --out "$work/device.pem" --pem
(cd "$work" && openssl verify -CAfile issuer-cert.pem device.pem)
openssl x509 -in "$work/device.pem" -noout -subject -serial -ext subjectKeyIdentifier
openssl x509 -in "$work/device.pem" -noout -pubkey | openssl pkey -pubin -noout -text | head -3
printf 'the same public key as the device key certta holds: '
"$client" public-key --out "$work/device-key.pem"
if [ "$(openssl pkey -pubin -in "$work/device-key.pem" -outform DER | od -An -tx1)" = \
     "$(openssl x509 -in "$work/device.pem" -noout -pubkey | openssl pkey -pubin -outform DER | od -An -tx1)" ]; then
    echo yes
else
    echo no; exit 1
fi
echo
