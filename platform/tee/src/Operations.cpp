// Cryptographic operations: digests (SHA-1, SHA-256 and friends), AES-CBC without
// padding, RSASSA-PKCS1-v1_5 signing and verification of a digest.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

#include "Objects.h"
#include "Runtime.h"

using namespace teehost;

namespace {

// Describes one supported algorithm. md is called to get the digest for digest and signature
// algorithms and is null for AES; keyType is the object type a key must have.
struct AlgorithmInfo {
    uint32_t algorithm;
    uint32_t operationClass;
    uint32_t keyType;  // 0: no key
    const EVP_MD* (*md)();
};

// Signature entries name the key-pair type. TEE_SetOperationKey also accepts a public key for
// verification, so this type is not the only one that fits.
const AlgorithmInfo kAlgorithms[] = {
    {TEE_ALG_SHA1, TEE_OPERATION_DIGEST, 0, EVP_sha1},
    {TEE_ALG_SHA224, TEE_OPERATION_DIGEST, 0, EVP_sha224},
    {TEE_ALG_SHA256, TEE_OPERATION_DIGEST, 0, EVP_sha256},
    {TEE_ALG_SHA384, TEE_OPERATION_DIGEST, 0, EVP_sha384},
    {TEE_ALG_SHA512, TEE_OPERATION_DIGEST, 0, EVP_sha512},
    {TEE_ALG_AES_ECB_NOPAD, TEE_OPERATION_CIPHER, TEE_TYPE_AES, nullptr},
    {TEE_ALG_AES_CBC_NOPAD, TEE_OPERATION_CIPHER, TEE_TYPE_AES, nullptr},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_TYPE_RSA_KEYPAIR,
     EVP_sha1},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_TYPE_RSA_KEYPAIR,
     EVP_sha224},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_TYPE_RSA_KEYPAIR,
     EVP_sha256},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA384, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_TYPE_RSA_KEYPAIR,
     EVP_sha384},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, TEE_OPERATION_ASYMMETRIC_SIGNATURE, TEE_TYPE_RSA_KEYPAIR,
     EVP_sha512},
};

// A linear search over the table. Algorithms not listed give null, which TEE_AllocateOperation
// reports as TEE_ERROR_NOT_SUPPORTED.
const AlgorithmInfo* findAlgorithm(uint32_t algorithm) {
    for (const AlgorithmInfo& a : kAlgorithms)
        if (a.algorithm == algorithm) return &a;
    return nullptr;
}

bool modeFits(const AlgorithmInfo& a, uint32_t mode) {
    switch (a.operationClass) {
        case TEE_OPERATION_DIGEST:
            return mode == TEE_MODE_DIGEST;
        case TEE_OPERATION_CIPHER:
            return mode == TEE_MODE_ENCRYPT || mode == TEE_MODE_DECRYPT;
        case TEE_OPERATION_ASYMMETRIC_SIGNATURE:
            return mode == TEE_MODE_SIGN || mode == TEE_MODE_VERIFY;
        default:
            return false;
    }
}

// Any algorithm other than AES-CBC gets ECB. A key size outside 128, 192 and 256 gives null, which
// TEE_CipherInit turns into a panic.
const EVP_CIPHER* aesCipher(uint32_t algorithm, uint32_t bits) {
    const bool cbc = algorithm == TEE_ALG_AES_CBC_NOPAD;
    switch (bits) {
        case 128:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 192:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 256:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

// Output space an AES update needs when `length` more bytes arrive.
size_t blockOutput(const Operation& op, size_t length) { return (op.pending + length) / 16 * 16; }

// Shared by update and final; final differs only in the whole-block check and in ending the
// operation. op.pending tracks bytes OpenSSL holds back from earlier calls and is always below 16.
TEE_Result cipherRun(const char* function, Operation& op, const void* src, size_t srcLen,
                     void* dest, size_t* destLen, bool final) {
    if (op.info.operationClass != TEE_OPERATION_CIPHER) panic(function, "not a cipher operation");
    if (!op.active) panic(function, "cipher not initialised");
    checkBuffer(function, src, srcLen);
    checkBuffer(function, destLen, sizeof *destLen);
    if (!destLen) panic(function, "null output length");
    // Keeps op.pending + srcLen below SIZE_MAX, so the sums below cannot wrap.
    if (srcLen > SIZE_MAX - 16) return TEE_ERROR_BAD_PARAMETERS;
    // OP-TEE panics the TA when a cipher without padding ends on a partial block.
    if (final && (op.pending + srcLen) % 16 != 0)
        panic(function, "input does not end on a whole block");
    // Example: with 5 bytes pending and 30 arriving, (5 + 30) / 16 * 16 = 32 bytes of output, and
    // 3 bytes stay pending.
    const size_t needed = blockOutput(op, srcLen);
    // A short buffer returns before anything is fed to OpenSSL, so the cipher state is unchanged
    // and the call can be repeated.
    if (*destLen < needed) {
        *destLen = needed;
        return TEE_ERROR_SHORT_BUFFER;
    }
    checkBuffer(function, dest, needed);
    size_t produced = 0;
    // OpenSSL takes int lengths; feed large inputs in pieces.
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dest);
    size_t left = srcLen;
    while (left > 0) {
        // Each piece is at most 2^30 bytes, which fits OpenSSL's int length with room for the
        // whole-block output.
        const int chunk = int(std::min<size_t>(left, 1u << 30));
        int n = 0;
        if (EVP_CipherUpdate(op.cipher, out + produced, &n, in, chunk) != 1)
            return TEE_ERROR_GENERIC;
        produced += size_t(n);
        in += chunk;
        left -= size_t(chunk);
    }
    op.pending = (op.pending + srcLen) % 16;
    *destLen = produced;
    // After a final call the operation must go through TEE_CipherInit again before more data is
    // accepted.
    if (final) {
        op.active = false;
        op.info.handleState &= ~uint32_t(TEE_HANDLE_FLAG_INITIALIZED);
    }
    return TEE_SUCCESS;
}

}  // namespace

extern "C" {

TEE_Result TEE_AllocateOperation(TEE_OperationHandle* operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize) {
    apiCall(__func__);
    checkBuffer("TEE_AllocateOperation", operation, sizeof *operation);
    // The null check follows checkBuffer; the handle is then cleared so each error return leaves
    // TEE_HANDLE_NULL.
    if (!operation) panic("TEE_AllocateOperation", "null handle pointer");
    *operation = TEE_HANDLE_NULL;
    const AlgorithmInfo* a = findAlgorithm(algorithm);
    if (!a || !modeFits(*a, mode)) return TEE_ERROR_NOT_SUPPORTED;
    if (a->keyType) {
        bool known;
        if (!objectTypeAllows(a->keyType, maxKeySize, &known)) return TEE_ERROR_NOT_SUPPORTED;
    }
    auto op = std::make_unique<Operation>();
    // Example: RSA signing with a 2048-bit maximum charges 512 + 1408 = 1920; a digest charges
    // only 512, since it holds no key.
    op->heapCharge = kOperationCharge + (a->keyType ? objectCharge(a->keyType, maxKeySize) : 0);
    op->info.algorithm = algorithm;
    op->info.operationClass = a->operationClass;
    op->info.mode = mode;
    // Digests ignore maxKeySize and record 0; every keyed operation has had maxKeySize checked
    // against its key type above.
    op->info.maxKeySize = a->keyType ? maxKeySize : 0;
    if (a->operationClass == TEE_OPERATION_DIGEST) {
        op->md = EVP_MD_CTX_new();
        if (!op->md || EVP_DigestInit_ex(op->md, a->md(), nullptr) != 1)
            return TEE_ERROR_OUT_OF_MEMORY;
        op->info.digestLength = uint32_t(EVP_MD_get_size(a->md()));
        // A digest needs no key, so it starts ready for TEE_DigestUpdate.
        op->info.handleState = TEE_HANDLE_FLAG_KEY_SET | TEE_HANDLE_FLAG_INITIALIZED;
    } else {
        // The usage a key must carry follows from the mode; TEE_SetOperationKey compares it
        // against the object's usage.
        op->info.requiredKeyUsage = mode == TEE_MODE_ENCRYPT   ? TEE_USAGE_ENCRYPT
                                    : mode == TEE_MODE_DECRYPT ? TEE_USAGE_DECRYPT
                                    : mode == TEE_MODE_VERIFY  ? TEE_USAGE_VERIFY
                                                               : TEE_USAGE_SIGN;
        // Signature operations get no context here; each sign or verify call creates and frees its
        // own from the key.
        if (a->operationClass == TEE_OPERATION_CIPHER) {
            op->cipher = EVP_CIPHER_CTX_new();
            if (!op->cipher) return TEE_ERROR_OUT_OF_MEMORY;
        }
    }
    Instance& inst = current();
    // Every failure above returns before this charge; the unique_ptr then frees any contexts
    // already created.
    if (!inst.charge(op->heapCharge)) return TEE_ERROR_OUT_OF_MEMORY;
    *operation = inst.addOperation(std::move(op));
    return TEE_SUCCESS;
}

void TEE_FreeOperation(TEE_OperationHandle operation) {
    apiCall(__func__);
    if (operation == TEE_HANDLE_NULL) return;
    current().takeOperation(operation, "TEE_FreeOperation");
}

void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo* operationInfo) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_GetOperationInfo");
    checkBuffer("TEE_GetOperationInfo", operationInfo, sizeof *operationInfo);
    if (!operationInfo) panic("TEE_GetOperationInfo", "null info");
    *operationInfo = op->info;
}

TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
    apiCall(__func__);
    Instance& inst = current();
    Operation* op = inst.operation(operation, "TEE_SetOperationKey");
    if (op->info.operationClass == TEE_OPERATION_DIGEST)
        panic("TEE_SetOperationKey", "digest operations take no key");
    // A null key detaches the current key and clears both the key-set and initialized flags, so a
    // cipher needs a new key and TEE_CipherInit.
    if (key == TEE_HANDLE_NULL) {
        op->key.reset();
        op->active = false;
        op->info.keySize = 0;
        op->info.handleState &= ~uint32_t(TEE_HANDLE_FLAG_KEY_SET | TEE_HANDLE_FLAG_INITIALIZED);
        return TEE_SUCCESS;
    }
    Object* o = inst.object(key, "TEE_SetOperationKey");
    if (!o->initialized()) panic("TEE_SetOperationKey", "key object holds no key");
    // The algorithm was checked at allocation, so the lookup cannot return null.
    const AlgorithmInfo* a = findAlgorithm(op->info.algorithm);
    // Verifying needs only the public part: an RSA public key or a key pair.
    const bool publicKeyFits =
        op->info.mode == TEE_MODE_VERIFY && o->type == TEE_TYPE_RSA_PUBLIC_KEY;
    if (o->type != a->keyType && !publicKeyFits)
        panic("TEE_SetOperationKey", "key type does not fit the algorithm");
    // Every required bit must be present. Example: an operation needing TEE_USAGE_SIGN panics with
    // a key restricted to TEE_USAGE_VERIFY.
    if ((o->usage & op->info.requiredKeyUsage) != op->info.requiredKeyUsage)
        panic("TEE_SetOperationKey", "key usage does not allow the operation");
    if (o->size > op->info.maxKeySize)
        panic("TEE_SetOperationKey", "key is larger than the operation's maximum key size");
    // The RSA key is built now, so attributes that cannot form a key fail here rather than at sign
    // or verify time.
    if (a->operationClass == TEE_OPERATION_ASYMMETRIC_SIGNATURE && !o->rsaKey())
        return TEE_ERROR_CORRUPT_OBJECT;
    // The operation keeps its own copy, so resetting or freeing the object afterwards does not
    // change this operation's key.
    op->key = o->cloneKey();
    op->active = false;
    op->info.keySize = o->size;
    op->info.handleState |= TEE_HANDLE_FLAG_KEY_SET;
    return TEE_SUCCESS;
}

void TEE_DigestUpdate(TEE_OperationHandle operation, const void* chunk, size_t chunkSize) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_DigestUpdate");
    if (op->info.operationClass != TEE_OPERATION_DIGEST)
        panic("TEE_DigestUpdate", "not a digest operation");
    checkBuffer("TEE_DigestUpdate", chunk, chunkSize);
    // A zero-length chunk is skipped, but the operation is still marked active.
    if (chunkSize && EVP_DigestUpdate(op->md, chunk, chunkSize) != 1)
        panic("TEE_DigestUpdate", "digest failed", TEE_ERROR_GENERIC);
    op->info.handleState |= TEE_OPERATION_STATE_ACTIVE;
}

TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void* chunk, size_t chunkLen,
                             void* hash, size_t* hashLen) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_DigestDoFinal");
    if (op->info.operationClass != TEE_OPERATION_DIGEST)
        panic("TEE_DigestDoFinal", "not a digest operation");
    checkBuffer("TEE_DigestDoFinal", chunk, chunkLen);
    checkBuffer("TEE_DigestDoFinal", hashLen, sizeof *hashLen);
    if (!hashLen) panic("TEE_DigestDoFinal", "null hash length");
    const size_t length = op->info.digestLength;
    // This check runs before any data is hashed, so the chunk and the running digest are untouched
    // on TEE_ERROR_SHORT_BUFFER.
    if (*hashLen < length) {
        *hashLen = length;
        return TEE_ERROR_SHORT_BUFFER;
    }
    checkBuffer("TEE_DigestDoFinal", hash, length);
    unsigned int n = 0;
    // After finishing, the context is started again with the digest it already holds, so the same
    // handle can hash a new message.
    if ((chunkLen && EVP_DigestUpdate(op->md, chunk, chunkLen) != 1) ||
        EVP_DigestFinal_ex(op->md, static_cast<unsigned char*>(hash), &n) != 1 ||
        EVP_DigestInit_ex(op->md, nullptr, nullptr) != 1)
        return TEE_ERROR_GENERIC;
    *hashLen = n;
    op->info.handleState &= ~uint32_t(TEE_OPERATION_STATE_ACTIVE);
    return TEE_SUCCESS;
}

void TEE_CipherInit(TEE_OperationHandle operation, const void* IV, size_t IVLen) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_CipherInit");
    if (op->info.operationClass != TEE_OPERATION_CIPHER)
        panic("TEE_CipherInit", "not a cipher operation");
    if (!op->key) panic("TEE_CipherInit", "no key set");
    const bool cbc = op->info.algorithm == TEE_ALG_AES_CBC_NOPAD;
    // ECB ignores the IV; only CBC requires exactly 16 bytes.
    if (cbc && IVLen != 16) panic("TEE_CipherInit", "AES-CBC needs a 16-byte IV");
    checkBuffer("TEE_CipherInit", IV, IVLen);
    // TEE_SetOperationKey allows only AES keys for cipher operations, and a populated or generated
    // AES key always holds this attribute.
    const std::vector<uint8_t>& secret = op->key->refAttrs.at(TEE_ATTR_SECRET_VALUE);
    // The key's size, not the operation's maximum, selects the AES variant; for example, a 192-bit
    // key in a 256-bit operation uses AES-192.
    const EVP_CIPHER* cipher = aesCipher(op->info.algorithm, op->key->size);
    if (!cipher ||
        EVP_CipherInit_ex(op->cipher, cipher, nullptr, secret.data(),
                          cbc ? static_cast<const unsigned char*>(IV) : nullptr,
                          op->info.mode == TEE_MODE_ENCRYPT ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(op->cipher, 0) != 1)
        panic("TEE_CipherInit", "cipher set-up failed", TEE_ERROR_GENERIC);
    // Resets the block bookkeeping that cipherRun uses to size its output.
    op->pending = 0;
    op->active = true;
    op->info.handleState |= TEE_HANDLE_FLAG_INITIALIZED;
}

TEE_Result TEE_CipherUpdate(TEE_OperationHandle operation, const void* srcData, size_t srcLen,
                            void* destData, size_t* destLen) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_CipherUpdate");
    return cipherRun("TEE_CipherUpdate", *op, srcData, srcLen, destData, destLen, false);
}

TEE_Result TEE_CipherDoFinal(TEE_OperationHandle operation, const void* srcData, size_t srcLen,
                             void* destData, size_t* destLen) {
    apiCall(__func__);
    Operation* op = current().operation(operation, "TEE_CipherDoFinal");
    return cipherRun("TEE_CipherDoFinal", *op, srcData, srcLen, destData, destLen, true);
}

TEE_Result TEE_AsymmetricSignDigest(TEE_OperationHandle operation, const TEE_Attribute* params,
                                    uint32_t paramCount, const void* digest, size_t digestLen,
                                    void* signature, size_t* signatureLen) {
    apiCall(__func__);
    const char* fn = "TEE_AsymmetricSignDigest";
    Operation* op = current().operation(operation, fn);
    if (op->info.operationClass != TEE_OPERATION_ASYMMETRIC_SIGNATURE ||
        op->info.mode != TEE_MODE_SIGN)
        panic(fn, "not a signing operation");
    if (!op->key) panic(fn, "no key set");
    (void)params;
    // params is not read; any non-zero count panics.
    if (paramCount) panic(fn, "PKCS#1 v1.5 signing takes no parameters");
    checkBuffer(fn, digest, digestLen);
    checkBuffer(fn, signatureLen, sizeof *signatureLen);
    if (!signatureLen) panic(fn, "null signature length");
    const AlgorithmInfo* a = findAlgorithm(op->info.algorithm);
    const EVP_MD* md = a->md();
    // Example: SHA-256 signing requires exactly 32 bytes; any other length returns
    // TEE_ERROR_BAD_PARAMETERS.
    if (digestLen != size_t(EVP_MD_get_size(md))) return TEE_ERROR_BAD_PARAMETERS;
    EVP_PKEY* key = op->key->rsaKey();
    // The signature is as long as the modulus in bytes; for example, a 2048-bit key needs 256.
    const size_t needed = size_t(EVP_PKEY_get_size(key));
    if (*signatureLen < needed) {
        *signatureLen = needed;
        return TEE_ERROR_SHORT_BUFFER;
    }
    checkBuffer(fn, signature, needed);
    // OP-TEE checks each CRT signature against the public exponent and panics the TA when
    // it does not verify; OpenSSL would quietly fall back to the private exponent.
    if (!rsaCrtConsistent(key)) panic(fn, "the key's CRT values do not belong to its modulus");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // OpenSSL receives the buffer's capacity and writes back the actual signature length.
    size_t length = *signatureLen;
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
                    EVP_PKEY_sign(ctx, static_cast<unsigned char*>(signature), &length,
                                  static_cast<const unsigned char*>(digest), digestLen) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return TEE_ERROR_GENERIC;
    *signatureLen = length;
    return TEE_SUCCESS;
}

TEE_Result TEE_AsymmetricVerifyDigest(TEE_OperationHandle operation, const TEE_Attribute* params,
                                      uint32_t paramCount, const void* digest, size_t digestLen,
                                      const void* signature, size_t signatureLen) {
    apiCall(__func__);
    const char* fn = __func__;
    Operation* op = current().operation(operation, fn);
    if (op->info.operationClass != TEE_OPERATION_ASYMMETRIC_SIGNATURE ||
        op->info.mode != TEE_MODE_VERIFY)
        panic(fn, "not a verifying operation");
    if (!op->key) panic(fn, "no key set");
    // OP-TEE reads the parameters but PKCS#1 v1.5 uses none of them.
    checkBuffer(fn, params, sizeof(TEE_Attribute) * paramCount);
    if (paramCount && !params) panic(fn, "null parameters");
    checkBuffer(fn, digest, digestLen);
    checkBuffer(fn, signature, signatureLen);
    // The algorithm was validated at allocation and every signature entry has a digest, so the
    // lookup and md call always succeed here.
    const EVP_MD* md = findAlgorithm(op->info.algorithm)->md();
    // OP-TEE refuses such a digest with TEE_ERROR_BAD_PARAMETERS, which panics the TA.
    if (digestLen != size_t(EVP_MD_get_size(md)))
        panic(fn, "digest length does not fit the algorithm");
    EVP_PKEY* key = op->key->rsaKey();
    // A signature of the wrong length is rejected without calling OpenSSL. Example: a 255-byte
    // signature for a 2048-bit key is invalid.
    if (signatureLen != size_t(EVP_PKEY_get_size(key))) return TEE_ERROR_SIGNATURE_INVALID;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Only a return of exactly 1 counts as verified; 0 and negative errors both become
    // TEE_ERROR_SIGNATURE_INVALID.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
                    EVP_PKEY_verify(ctx, static_cast<const unsigned char*>(signature), signatureLen,
                                    static_cast<const unsigned char*>(digest), digestLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();  // a signature that does not verify leaves OpenSSL's reasons queued
    return ok ? TEE_SUCCESS : TEE_ERROR_SIGNATURE_INVALID;
}

}  // extern "C"
