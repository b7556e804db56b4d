// RSA keys for tests: of any size and public exponent, as OpenSSL makes them.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

struct EvpKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// A fresh RSA key of the given size and public exponent; null when OpenSSL refuses.
inline EvpKeyPtr rsaKey(int bits, unsigned exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* key = nullptr;
    if (ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_generate(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return EvpKeyPtr(key);
}

// The records of a certta key blob (at most eight), each the bytes after its count.
inline std::vector<std::vector<uint8_t>> recordsOf(const std::vector<uint8_t>& blob) {
    std::vector<std::vector<uint8_t>> records;
    size_t pos = 0;
    while (pos + 4 <= blob.size() && records.size() < 8) {
        const uint32_t n =
            blob[pos] | blob[pos + 1] << 8 | blob[pos + 2] << 16 | uint32_t(blob[pos + 3]) << 24;
        if (n > blob.size() - pos - 4) break;
        records.emplace_back(blob.begin() + long(pos + 4), blob.begin() + long(pos + 4 + n));
        pos += 4 + n;
    }
    return records;
}

// The eight numbers of an RSA key with exponent 65537 and two primes of bits / 2 bits, in
// certta's key blob order (modulus, e, d, p, q, dP, dQ, qInv), big-endian: for sizes
// OpenSSL no longer generates keys of (below 512 bits). Empty on failure.
inline std::vector<std::vector<uint8_t>> smallRsaKeyNumbers(int bits) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n[8];
    for (BIGNUM*& b : n) b = BN_new();
    BIGNUM *pMinus1 = BN_new(), *qMinus1 = BN_new(), *phi = BN_new();
    // n, e, d, p, q, dP, dQ, qInv
    bool ok = ctx && pMinus1 && qMinus1 && phi && BN_set_word(n[1], 65537) == 1;
    for (int tries = 0; ok && tries < 100; ++tries) {
        ok = BN_generate_prime_ex(n[3], bits / 2, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_generate_prime_ex(n[4], bits / 2, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_cmp(n[3], n[4]) != 0 && BN_sub(pMinus1, n[3], BN_value_one()) == 1 &&
             BN_sub(qMinus1, n[4], BN_value_one()) == 1 && BN_mul(phi, pMinus1, qMinus1, ctx) == 1;
        if (ok && BN_mod_inverse(n[2], n[1], phi, ctx)) break;  // e and phi coprime
        ok = ok && tries < 99;
    }
    ok = ok && BN_mul(n[0], n[3], n[4], ctx) == 1 && BN_mod(n[5], n[2], pMinus1, ctx) == 1 &&
         BN_mod(n[6], n[2], qMinus1, ctx) == 1 && BN_mod_inverse(n[7], n[4], n[3], ctx);
    std::vector<std::vector<uint8_t>> numbers;
    for (BIGNUM* b : n) {
        if (ok) {
            numbers.emplace_back(size_t(BN_num_bytes(b)));
            BN_bn2bin(b, numbers.back().data());
        }
        BN_clear_free(b);
    }
    BN_free(pMinus1);
    BN_free(qMinus1);
    BN_free(phi);
    BN_CTX_free(ctx);
    return numbers;
}

}  // namespace testsupport
