/*
 * Builds factory blobs in the unwrap TA's format with OpenSSL. makeFactoryBlob lays out the
 * 272-byte head with the magic, a random IV and the little-endian plain length. encrypt then
 * writes the zero-padded AES-256-CBC body after the head, and sign computes the HMAC-SHA256 tag
 * over the head and body and writes it into the head. The order is required: the tag covers the
 * IV, the length and the ciphertext, so it must be computed last.
 */
#include "FactoryBlob.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unwrap_ta.h>

namespace unwrapta
{

namespace
{

// AES block size; the body is the plain length rounded up to a multiple of it.
constexpr size_t kBlock = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const
    {
        EVP_CIPHER_CTX_free(c);
    }
};
struct MacFree {
    void operator()(EVP_MAC *m) const
    {
        EVP_MAC_free(m);
    }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const
    {
        EVP_MAC_CTX_free(c);
    }
};

// Reinterprets the text of a key macro as raw bytes for OpenSSL; no copy or conversion takes
// place.
const unsigned char *key(const char *text)
{
    return reinterpret_cast<const unsigned char *>(text);
}

// AES-256-CBC of plain padded with zero bytes to whole blocks, written to out.
bool encrypt(const ByteArray &plain, const unsigned char *iv, unsigned char *out)
{
    ByteArray padded(plain);
    // Rounds up to whole blocks, e.g. 20 bytes become 32 and 16 stay 16; empty plain gives no
    // body, so there is nothing to encrypt and the call succeeds.
    padded.resize((plain.size() + kBlock - 1) / kBlock * kBlock, 0);
    if (padded.empty())
        return true;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, last = 0;
    // OpenSSL's own padding is switched off because the zero padding is already done here; the
    // last check confirms exactly padded.size() bytes were written, which is the room
    // makeFactoryBlob reserved after the head.
    return ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key(UNWRAP_AES_KEY), iv) ==
                   1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &n, padded.data(), int(padded.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), out + n, &last) == 1 && size_t(n + last) == padded.size();
}

// HMAC-SHA256 of the head without its tag followed by the body, into the tag field.
bool sign(ByteArray &blob)
{
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        return false;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    size_t length = 0;
    // The head is MACed only up to the tag offset, so the tag field itself is left out, and the
    // body follows it; EVP_MAC_final writes straight into the tag field and must produce exactly
    // 32 bytes.
    return ctx && EVP_MAC_init(ctx.get(), key(UNWRAP_MAC_KEY), UNWRAP_KEY_SIZE, params) == 1 &&
           EVP_MAC_update(ctx.get(), blob.data(), UNWRAP_TAG_OFFSET) == 1 &&
           EVP_MAC_update(ctx.get(), blob.data() + UNWRAP_HEAD_SIZE,
                          blob.size() - UNWRAP_HEAD_SIZE) == 1 &&
           EVP_MAC_final(ctx.get(), blob.data() + UNWRAP_TAG_OFFSET, &length, UNWRAP_TAG_SIZE) ==
                   1 &&
           length == UNWRAP_TAG_SIZE;
}

} // namespace

ByteArray makeFactoryBlob(const ByteArray &plain)
{
    // The length field is 4 bytes, so a larger input cannot be described and gets an empty result.
    if (plain.size() > UINT32_MAX)
        return {};
    const size_t body = (plain.size() + kBlock - 1) / kBlock * kBlock;
    ByteArray blob(UNWRAP_HEAD_SIZE + body, 0);
    std::memcpy(blob.data(), UNWRAP_MAGIC, UNWRAP_MAGIC_SIZE);
    unsigned char *iv = blob.data() + UNWRAP_IV_OFFSET;
    if (RAND_bytes(iv, int(kBlock)) != 1)
        return {};
    const auto n = uint32_t(plain.size());
    // Stores n little-endian, e.g. n = 300 becomes the bytes 0x2C, 0x01, 0, 0.
    for (int i = 0; i < 4; ++i)
        blob[UNWRAP_LENGTH_OFFSET + i] = static_cast<unsigned char>(n >> (8 * i));
    if (!encrypt(plain, iv, blob.data() + UNWRAP_HEAD_SIZE) || !sign(blob))
        return {};
    return blob;
}

} // namespace unwrapta
