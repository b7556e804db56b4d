/*
 * Converts between OpenSSL keys and the forms certta-client handles. keyBlobFromKey writes the
 * eight RSA numbers in kBlobOrder order, each as an appendRecord record: a 4-byte little-endian
 * length, then the big-endian bytes. publicKeyFromParts builds a public-only RSA key from modulus
 * and exponent, and publicKeyPem turns such a key into SubjectPublicKeyInfo PEM. Failure shows as
 * a null or empty result; PEM parsing also reports it through *error.
 */
#include "RsaKeyBlob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iterator>
#include <memory>

namespace certta {

namespace {

// The blob's record order: modulus, public and private exponents, both primes, both CRT exponents
// and the coefficient; reordering this list changes the blob format.
const char* const kBlobOrder[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// Describes the oldest queued error without removing the others.
std::string opensslError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

}  // namespace

EVP_PKEY* privateKeyFromPem(const Bytes& pem, const std::string& name, std::string* error) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) *error = name + " holds no PEM private key (" + opensslError() + ")";
    return key;
}

// Example: a 256-byte value gets the prefix 00 01 00 00, low byte first.
void appendRecord(Bytes& blob, const Bytes& value) {
    const uint32_t n = uint32_t(value.size());
    for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(n >> (8 * i)));
    blob.insert(blob.end(), value.begin(), value.end());
}

// A 2048-bit key reserves 8 × (4 + 256) = 2080 bytes. A key missing any of the eight numbers, such
// as a public-only key, yields an empty blob after the partial one is wiped.
Bytes keyBlobFromKey(EVP_PKEY* key) {
    // The blob holds the private key: its buffer is made large enough at once (no
    // component is longer than the modulus), so that no copy is left behind as it grows,
    // and each number is wiped once copied.
    Bytes blob;
    const int bits = EVP_PKEY_get_bits(key);
    if (bits <= 0) return {};
    blob.reserve(std::size(kBlobOrder) * (4 + size_t(bits + 7) / 8));
    for (const char* name : kBlobOrder) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, name, &bn)) {
            OPENSSL_cleanse(blob.data(), blob.size());
            return {};
        }
        Bytes value(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, value.data());
        // BN_clear_free zeroes the number before freeing it.
        BN_clear_free(bn);
        appendRecord(blob, value);
        OPENSSL_cleanse(value.data(), value.size());
    }
    return blob;
}

std::string publicKeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio_PUBKEY(bio, key)) {
        char* data = nullptr;
        // BIO_get_mem_data returns the length and points data into the BIO's own buffer, so the
        // text is copied before BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        text.assign(data, size_t(n));
    }
    BIO_free(bio);
    return text;
}

// Every intermediate is freed on all paths; key stays null if any step fails, and the caller owns
// a non-null result.
EVP_PKEY* publicKeyFromParts(const Bytes& modulus, const Bytes& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

std::string publicKeyPem(const Bytes& modulus, const Bytes& exponent) {
    EVP_PKEY* key = publicKeyFromParts(modulus, exponent);
    std::string text = key ? publicKeyPem(key) : std::string();
    EVP_PKEY_free(key);
    return text;
}

}  // namespace certta
