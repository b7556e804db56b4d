// RSA keys for tests: of any size and public exponent, as OpenSSL makes them.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace testsupport {

struct EvpKeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// A fresh RSA key of the given size and public exponent; null when OpenSSL refuses.
inline EvpKeyPtr rsaKey(int bits, unsigned exponent)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    EVP_PKEY *key = nullptr;
    if (ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_generate(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return EvpKeyPtr(key);
}

} // namespace testsupport
