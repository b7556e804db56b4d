// RSA keys in the forms certta and people use: PEM files, certta's key blob (eight
// length-prefixed big-endian numbers) and a PEM public key from modulus and exponent.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace certta {

using Bytes = std::vector<uint8_t>;

// A private key from PEM text, named `name` in messages; null with a message in *error
// when the text holds none.
EVP_PKEY* privateKeyFromPem(const Bytes& pem, const std::string& name, std::string* error);

// The key blob of an RSA private key with its CRT parts; empty on failure.
Bytes keyBlobFromKey(EVP_PKEY* key);

// Appends one blob record: 32-bit little-endian count, then the bytes.
void appendRecord(Bytes& blob, const Bytes& value);

// An RSA public key from its modulus and exponent (big-endian); null on failure.
EVP_PKEY* publicKeyFromParts(const Bytes& modulus, const Bytes& exponent);

// The public key as PEM text (SubjectPublicKeyInfo); empty on failure.
std::string publicKeyPem(const Bytes& modulus, const Bytes& exponent);
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace certta
