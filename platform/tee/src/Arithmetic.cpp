// Big integers over OpenSSL's BIGNUM, answering as OP-TEE does: a result that does not fit
// its destination, a modulus below 2 or a number TEE_BigIntInit never set up is a panic;
// only TEE_BigIntConvertFromOctetString reports an overflow, leaving the destination as
// it was.
//
// Layout of a TEE_BigInt of len words: word 0 holds a tag and the magnitude words
// allocated (len - 2), word 1 the sign (top bit) and the magnitude words in use; the
// magnitude follows, least significant word first, with no zero word on top and zeros
// past the words in use.
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Objects.h"
#include "Runtime.h"

using namespace teehost;

namespace {

constexpr uint32_t kTag = 0xB16E0000u;
constexpr uint32_t kTagMask = 0xFFFF0000u;
constexpr uint32_t kCountMask = 0x0000FFFFu;
constexpr uint32_t kNegative = 0x80000000u;
constexpr size_t kHeaderWords = 2;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

Bn newBn(const char* function) {
    Bn bn(BN_new());
    if (!bn) panic(function, "out of memory", TEE_ERROR_OUT_OF_MEMORY);
    return bn;
}

void check(const char* function, int ok) {
    if (!ok) panic(function, "arithmetic failed", TEE_ERROR_GENERIC);
}

// The magnitude words a number set up by TEE_BigIntInit has room for; panics on anything
// else.
size_t allocatedWords(const char* function, const TEE_BigInt* n) {
    checkBuffer(function, n, kHeaderWords * sizeof(uint32_t));  // panics on null
    const uint32_t allocated = n[0] & kCountMask;
    const uint32_t used = n[1] & kCountMask;
    if ((n[0] & kTagMask) != kTag || (n[1] & ~(kNegative | kCountMask)) || used > allocated ||
        (used == 0 && (n[1] & kNegative)))
        panic(function, "not a big integer set up by TEE_BigIntInit");
    checkBuffer(function, n, (kHeaderWords + allocated) * sizeof(uint32_t));
    if (used > 0 && n[kHeaderWords + used - 1] == 0)
        panic(function, "not a big integer set up by TEE_BigIntInit");
    return allocated;
}

Bn load(const char* function, const TEE_BigInt* n) {
    allocatedWords(function, n);
    const size_t used = n[1] & kCountMask;
    std::vector<uint8_t> le(used * 4);
    for (size_t i = 0; i < used; ++i)
        for (size_t b = 0; b < 4; ++b) le[4 * i + b] = uint8_t(n[kHeaderWords + i] >> (8 * b));
    Bn bn(BN_lebin2bn(le.data(), int(le.size()), nullptr));
    if (!bn) panic(function, "out of memory", TEE_ERROR_OUT_OF_MEMORY);
    BN_set_negative(bn.get(), (n[1] & kNegative) ? 1 : 0);
    return bn;
}

// Writes value into dest; false, leaving dest as it was, when it does not fit.
bool store(const char* function, TEE_BigInt* dest, const BIGNUM* value) {
    const size_t allocated = allocatedWords(function, dest);
    const size_t used = (size_t(BN_num_bytes(value)) + 3) / 4;
    if (used > allocated) return false;
    std::vector<uint8_t> le(used * 4);
    if (used) check(function, BN_bn2lebinpad(value, le.data(), int(le.size())) > 0);
    for (size_t i = 0; i < allocated; ++i) {
        uint32_t word = 0;
        if (i < used)
            for (size_t b = 0; b < 4; ++b) word |= uint32_t(le[4 * i + b]) << (8 * b);
        dest[kHeaderWords + i] = word;
    }
    dest[1] = uint32_t(used) | (BN_is_negative(value) && used ? kNegative : 0);
    return true;
}

void storeOrPanic(const char* function, TEE_BigInt* dest, const BIGNUM* value) {
    if (!store(function, dest, value))
        panic(function, "result does not fit the destination", TEE_ERROR_OVERFLOW);
}

Bn fromS32(const char* function, int32_t v) {
    Bn bn = newBn(function);
    check(function, BN_set_word(bn.get(), static_cast<BN_ULONG>(v < 0 ? -int64_t(v) : int64_t(v))));
    BN_set_negative(bn.get(), v < 0);
    return bn;
}

int32_t signOf(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

Bn loadModulus(const char* function, const TEE_BigInt* n) {
    Bn modulus = load(function, n);
    if (BN_is_negative(modulus.get()) || BN_is_zero(modulus.get()) || BN_is_one(modulus.get()))
        panic(function, "modulus below 2");
    return modulus;
}

std::unique_ptr<BN_CTX, BnCtxFree> newCtx(const char* function) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) panic(function, "out of memory", TEE_ERROR_OUT_OF_MEMORY);
    return ctx;
}

}  // namespace

extern "C" {

void TEE_BigIntInit(TEE_BigInt* bigInt, size_t len) {
    apiCall(__func__);
    if (len < kHeaderWords || len - kHeaderWords > kCountMask)
        panic(__func__, "length out of range");
    checkBuffer(__func__, bigInt, len * sizeof(uint32_t));  // panics on null
    std::memset(bigInt, 0, len * sizeof(uint32_t));
    bigInt[0] = kTag | uint32_t(len - kHeaderWords);
}

TEE_Result TEE_BigIntConvertFromOctetString(TEE_BigInt* dest, const uint8_t* buffer,
                                            size_t bufferLen, int32_t sign) {
    apiCall(__func__);
    checkBuffer(__func__, buffer, bufferLen);
    const size_t allocated = allocatedWords(__func__, dest);
    // Leading zero bytes take no room; only the number's own bytes must fit.
    while (bufferLen > 0 && *buffer == 0) {
        ++buffer;
        --bufferLen;
    }
    if (bufferLen > allocated * 4) return TEE_ERROR_OVERFLOW;
    Bn value(BN_bin2bn(buffer, int(bufferLen), nullptr));
    if (!value) panic(__func__, "out of memory", TEE_ERROR_OUT_OF_MEMORY);
    BN_set_negative(value.get(), sign < 0);
    return store(__func__, dest, value.get()) ? TEE_SUCCESS : TEE_ERROR_OVERFLOW;
}

TEE_Result TEE_BigIntConvertToOctetString(uint8_t* buffer, size_t* bufferLen,
                                          const TEE_BigInt* bigInt) {
    apiCall(__func__);
    Bn value = load(__func__, bigInt);
    checkBuffer(__func__, bufferLen, sizeof *bufferLen);  // panics on null
    // The magnitude only: the sign is not part of the octet string.
    const size_t length = size_t(BN_num_bytes(value.get()));
    if (*bufferLen < length) {
        *bufferLen = length;
        return TEE_ERROR_SHORT_BUFFER;
    }
    checkBuffer(__func__, buffer, length);
    if (length) BN_bn2bin(value.get(), buffer);
    *bufferLen = length;
    return TEE_SUCCESS;
}

void TEE_BigIntConvertFromS32(TEE_BigInt* dest, int32_t shortVal) {
    apiCall(__func__);
    storeOrPanic(__func__, dest, fromS32(__func__, shortVal).get());
}

int32_t TEE_BigIntCmp(const TEE_BigInt* op1, const TEE_BigInt* op2) {
    apiCall(__func__);
    return signOf(BN_cmp(load(__func__, op1).get(), load(__func__, op2).get()));
}

int32_t TEE_BigIntCmpS32(const TEE_BigInt* op, int32_t shortVal) {
    apiCall(__func__);
    return signOf(BN_cmp(load(__func__, op).get(), fromS32(__func__, shortVal).get()));
}

// Operands are read whole before the result is stored, so any of them may be dest.
void TEE_BigIntAdd(TEE_BigInt* dest, const TEE_BigInt* op1, const TEE_BigInt* op2) {
    apiCall(__func__);
    Bn a = load(__func__, op1), b = load(__func__, op2), r = newBn(__func__);
    check(__func__, BN_add(r.get(), a.get(), b.get()));
    storeOrPanic(__func__, dest, r.get());
}

void TEE_BigIntSub(TEE_BigInt* dest, const TEE_BigInt* op1, const TEE_BigInt* op2) {
    apiCall(__func__);
    Bn a = load(__func__, op1), b = load(__func__, op2), r = newBn(__func__);
    check(__func__, BN_sub(r.get(), a.get(), b.get()));
    storeOrPanic(__func__, dest, r.get());
}

void TEE_BigIntMul(TEE_BigInt* dest, const TEE_BigInt* op1, const TEE_BigInt* op2) {
    apiCall(__func__);
    Bn a = load(__func__, op1), b = load(__func__, op2), r = newBn(__func__);
    check(__func__, BN_mul(r.get(), a.get(), b.get(), newCtx(__func__).get()));
    storeOrPanic(__func__, dest, r.get());
}

void TEE_BigIntMod(TEE_BigInt* dest, const TEE_BigInt* op, const TEE_BigInt* n) {
    apiCall(__func__);
    Bn a = load(__func__, op), m = loadModulus(__func__, n), r = newBn(__func__);
    check(__func__, BN_nnmod(r.get(), a.get(), m.get(), newCtx(__func__).get()));
    storeOrPanic(__func__, dest, r.get());
}

void TEE_BigIntMulMod(TEE_BigInt* dest, const TEE_BigInt* op1, const TEE_BigInt* op2,
                      const TEE_BigInt* n) {
    apiCall(__func__);
    Bn a = load(__func__, op1), b = load(__func__, op2), m = loadModulus(__func__, n);
    Bn r = newBn(__func__);
    check(__func__, BN_mod_mul(r.get(), a.get(), b.get(), m.get(), newCtx(__func__).get()));
    storeOrPanic(__func__, dest, r.get());
}

}  // extern "C"
