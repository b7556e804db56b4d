// Transient objects: allocation, attributes, key generation; and the object functions of
// the Internal API shared by transient and persistent objects.
#include "Objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "ObjectStore.h"
#include "Runtime.h"

namespace teehost {

namespace {

// Each entry's index matches the OSSL parameter name at the same index in kRsaParamNames;
// buildRsaKey and copyRsaAttributes rely on this. The order n, e, d, then the five CRT values lets
// a prefix of 2 or 3 entries describe a public key or a non-CRT key pair.
const uint32_t kRsaAttributes[] = {
    TEE_ATTR_RSA_MODULUS,   TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
    TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
    TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT,
};
const uint32_t kRsaCrtAttributes[] = {
    TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,      TEE_ATTR_RSA_EXPONENT1,
    TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT,
};
const char* const kRsaParamNames[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// Used only to decide whether a stored attribute is returned without leading zero bytes; AES and
// value attributes are never trimmed.
bool isRsaAttribute(uint32_t id) {
    return std::find(std::begin(kRsaAttributes), std::end(kRsaAttributes), id) !=
           std::end(kRsaAttributes);
}

// Returns false for every type other than AES and the two RSA types, so populateObject panics on
// any attribute of an unknown type. An RSA public key accepts only n and e, so it can never carry
// CRT values.
bool attributeBelongsTo(uint32_t type, uint32_t id) {
    switch (type) {
        case TEE_TYPE_AES:
            return id == TEE_ATTR_SECRET_VALUE;
        case TEE_TYPE_RSA_PUBLIC_KEY:
            return id == TEE_ATTR_RSA_MODULUS || id == TEE_ATTR_RSA_PUBLIC_EXPONENT;
        case TEE_TYPE_RSA_KEYPAIR:
            for (uint32_t a : kRsaAttributes)
                if (a == id) return true;
            return false;
        default:
            return false;
    }
}

// Counts bits from the highest set bit, ignoring leading zero bytes. Example: {0x00, 0x01, 0x00}
// skips one byte, starts at 16 bits, and the top byte 0x01 needs seven shifts to reach 0x80,
// giving 9. An empty or all-zero value gives 0.
size_t significantBits(const std::vector<uint8_t>& bigEndian) {
    size_t i = 0;
    while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
    if (i == bigEndian.size()) return 0;
    size_t bits = (bigEndian.size() - i) * 8;
    for (unsigned top = bigEndian[i]; !(top & 0x80); top <<= 1) --bits;
    return bits;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Takes n and e for a public key, all eight values when PRIME1 is present, and otherwise n, e and
// d. It returns null if any needed attribute is absent or OpenSSL rejects the values. The caller
// owns the returned key.
EVP_PKEY* buildRsaKey(const Object& o) {
    const bool pub = o.type == TEE_TYPE_RSA_PUBLIC_KEY;
    const bool crt = o.refAttrs.count(TEE_ATTR_RSA_PRIME1) != 0;
    const size_t count = pub ? 2 : crt ? 8 : 3;
    // Holds each BIGNUM until OSSL_PARAM_BLD_to_param has copied it; the vector then clears them
    // with BN_clear_free as it goes out of scope.
    std::vector<BnPtr> numbers;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        auto it = o.refAttrs.find(kRsaAttributes[i]);
        if (it == o.refAttrs.end()) {
            ok = false;
            break;
        }
        numbers.emplace_back(BN_bin2bn(it->second.data(), int(it->second.size()), nullptr));
        ok = numbers.back() && OSSL_PARAM_BLD_push_BN(bld, kRsaParamNames[i], numbers.back().get());
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    if (!params) return nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

}  // namespace

// Whether an RSA key's CRT values give valid signatures: p * q = n, e * dP = 1 mod (p - 1),
// e * dQ = 1 mod (q - 1) and q * qInv = 1 mod p. OP-TEE stores whatever it is given and
// checks the result of each CRT signature against e, so such a key fails only when it signs.
bool rsaCrtConsistent(EVP_PKEY* key) {
    // Read in this order so that v[0]..v[6] are n, e, p, q, dP, dQ and qInv for the checks below.
    const char* names[] = {"n",
                           "e",
                           "rsa-factor1",
                           "rsa-factor2",
                           "rsa-exponent1",
                           "rsa-exponent2",
                           "rsa-coefficient1"};
    BnPtr v[7];
    for (size_t i = 0; i < 7; ++i) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, names[i], &bn))
            return i >= 2;  // no CRT values: nothing to check
        v[i].reset(bn);
    }
    const BIGNUM *n = v[0].get(), *e = v[1].get(), *p = v[2].get(), *q = v[3].get();
    BN_CTX* ctx = BN_CTX_new();
    BnPtr t(BN_new()), m(BN_new());
    // t is shared with the p * q product. That is safe because the && chain runs each check to
    // completion before the next one overwrites t.
    auto isOneModulo = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus) {
        return BN_mod_mul(t.get(), a, b, modulus, ctx) && BN_is_one(t.get());
    };
    // Worked example with p = 5, q = 11, n = 55, e = 3: dP = 3 since 9 mod 4 = 1, dQ = 7 since 21
    // mod 10 = 1, and qInv = 1 since 11 mod 5 = 1. Any mismatch, or a failed allocation or
    // arithmetic call, makes ok false.
    bool ok = ctx && t && m && BN_mul(t.get(), p, q, ctx) && BN_cmp(t.get(), n) == 0 &&
              BN_copy(m.get(), p) && BN_sub_word(m.get(), 1) &&
              isOneModulo(e, v[4].get(), m.get()) && BN_copy(m.get(), q) &&
              BN_sub_word(m.get(), 1) && isOneModulo(e, v[5].get(), m.get()) &&
              isOneModulo(q, v[6].get(), p);
    BN_CTX_free(ctx);
    return ok;
}

namespace {

// Copies all eight values out of a generated key in kRsaAttributes order. BN_bn2bin writes the
// shortest big-endian form, so stored values have no leading zero bytes. It returns false as soon
// as one parameter is missing, leaving earlier values already copied.
bool copyRsaAttributes(EVP_PKEY* key, Object& o) {
    for (size_t i = 0; i < 8; ++i) {
        BIGNUM* bn = nullptr;
        if (!EVP_PKEY_get_bn_param(key, kRsaParamNames[i], &bn)) return false;
        BnPtr owned(bn);
        std::vector<uint8_t> bytes(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, bytes.data());
        o.refAttrs[kRsaAttributes[i]] = std::move(bytes);
    }
    return true;
}

}  // namespace

Object::~Object() { clearKey(); }

void Object::clearKey() {
    // Zeroes every buffer attribute before the map frees it, so key bytes do not linger in
    // released memory. Type, maxSize, usage, data and heapCharge survive; a reset object can be
    // populated or generated again.
    for (auto& attr : refAttrs) OPENSSL_cleanse(attr.second.data(), attr.second.size());
    refAttrs.clear();
    valueAttrs.clear();
    pkey.reset();
    size = 0;
    handleFlags &= ~uint32_t(TEE_HANDLE_FLAG_INITIALIZED);
}

// The copy carries only the initialized flag, never the persistent one, and no data, registration
// or heap charge. refAttrs and valueAttrs are copied as maps. pkey is a shared_ptr, so the copy
// and the source refer to the same EVP_PKEY.
std::unique_ptr<Object> Object::cloneKey() const {
    auto copy = std::make_unique<Object>();
    copy->type = type;
    copy->maxSize = maxSize;
    copy->size = size;
    copy->usage = usage;
    copy->handleFlags = TEE_HANDLE_FLAG_INITIALIZED;
    copy->refAttrs = refAttrs;
    copy->valueAttrs = valueAttrs;
    copy->pkey = pkey;
    return copy;
}

// Builds the OpenSSL key lazily and caches it in pkey. If building fails, pkey stays empty, so the
// next call tries again and null is returned each time.
EVP_PKEY* Object::rsaKey() {
    if (!pkey && (type == TEE_TYPE_RSA_KEYPAIR || type == TEE_TYPE_RSA_PUBLIC_KEY)) {
        EVP_PKEY* key = buildRsaKey(*this);
        if (key) pkey.reset(key, EvpPkeyFree());
    }
    return pkey.get();
}

// Writes known = false only for types outside AES and RSA; every caller here ignores it and treats
// false as unsupported. Example: AES with 200 bits is known but not allowed, and RSA allows any
// size from 256 to 4096.
bool objectTypeAllows(uint32_t type, uint32_t bits, bool* known) {
    *known = true;
    switch (type) {
        case TEE_TYPE_AES:
            return bits == 128 || bits == 192 || bits == 256;
        case TEE_TYPE_RSA_KEYPAIR:
        case TEE_TYPE_RSA_PUBLIC_KEY:
            return bits >= 256 && bits <= 4096;
        default:
            *known = false;
            return false;
    }
}

// Example: an RSA key pair of at most 2048 bits gives keyBytes 256 and a charge of 128 + 5 * 256 =
// 1408; a public key of the same size gives 640; AES-256 gives 160. The +7 rounds a partial byte
// up.
size_t objectCharge(uint32_t type, uint32_t maxBits) {
    const size_t keyBytes = (size_t(maxBits) + 7) / 8;
    switch (type) {
        case TEE_TYPE_RSA_KEYPAIR:
            return kObjectCharge + 5 * keyBytes;
        case TEE_TYPE_RSA_PUBLIC_KEY:
            return kObjectCharge + 2 * keyBytes;
        default:
            return kObjectCharge + keyBytes;
    }
}

TEE_Result populateObject(Object& o, const TEE_Attribute* attrs, uint32_t count,
                          const char* function) {
    // A repeated attribute id overwrites the earlier value, because both maps are assigned by key.
    // Buffer contents are copied here, so the caller's buffers need not outlive the call.
    for (uint32_t i = 0; i < count; ++i) {
        const TEE_Attribute& a = attrs[i];
        if (!attributeBelongsTo(o.type, a.attributeID))
            panic(function, "attribute does not belong to the object type");
        if (a.attributeID & TEE_ATTR_FLAG_VALUE) {
            o.valueAttrs[a.attributeID] = {a.content.value.a, a.content.value.b};
            continue;
        }
        checkBuffer(function, a.content.ref.buffer, a.content.ref.length);
        const auto* p = static_cast<const uint8_t*>(a.content.ref.buffer);
        o.refAttrs[a.attributeID].assign(p, p + a.content.ref.length);
    }
    // Every error return goes through this, which wipes all attributes and leaves the object
    // uninitialized, so a later populate starts from an empty object.
    auto fail = [&o](TEE_Result r) {
        o.clearKey();
        return r;
    };
    if (o.type == TEE_TYPE_AES) {
        auto it = o.refAttrs.find(TEE_ATTR_SECRET_VALUE);
        if (it == o.refAttrs.end()) panic(function, "mandatory attribute missing");
        // The key size is the secret's byte length times eight. Example: 24 bytes give 192 bits.
        // Exceeding maxSize or not being 128, 192 or 256 is an error, not a panic.
        const size_t bits = it->second.size() * 8;
        bool known;
        if (bits > o.maxSize || !objectTypeAllows(o.type, uint32_t(bits), &known))
            return fail(TEE_ERROR_BAD_PARAMETERS);
        o.size = uint32_t(bits);
    } else {
        // A public key needs n and e; a key pair also needs d. These are the first two or three
        // entries of kRsaAttributes.
        const size_t mandatory = o.type == TEE_TYPE_RSA_KEYPAIR ? 3 : 2;
        for (size_t i = 0; i < mandatory; ++i)
            if (!o.refAttrs.count(kRsaAttributes[i]))
                panic(function, "mandatory attribute missing");
        size_t crtCount = 0;
        for (uint32_t id : kRsaCrtAttributes) crtCount += o.refAttrs.count(id);
        // CRT values count only when all five are present: 0 or 5 passes, and for example 3 gives
        // TEE_ERROR_BAD_PARAMETERS.
        if (crtCount != 0 && crtCount != 5) return fail(TEE_ERROR_BAD_PARAMETERS);
        for (auto& attr : o.refAttrs)
            if (significantBits(attr.second) > o.maxSize) return fail(TEE_ERROR_BAD_PARAMETERS);
        // As OP-TEE does: the object's size is the modulus as given, leading zero bytes
        // included, and a modulus longer than the object's maximum size is a panic. Nothing
        // else is checked here (a zero private exponent, CRT values that do not belong to
        // the key); signing finds out.
        const size_t bits = 8 * o.refAttrs[TEE_ATTR_RSA_MODULUS].size();
        // This check is reached only after every attribute's significant bits fit. Example: with
        // maxSize 1024, a 129-byte modulus starting with one zero byte has 1024 significant bits
        // and passes above, but 1032 bits here panics.
        if (bits > o.maxSize) panic(function, "modulus longer than the object's maximum size");
        o.size = uint32_t(bits);
        // Only a key pair is built now, so bad values are reported at populate time. A public key
        // is built later by rsaKey when it is set on an operation.
        if (o.type == TEE_TYPE_RSA_KEYPAIR) {
            EVP_PKEY* key = buildRsaKey(o);
            if (!key) return fail(TEE_ERROR_BAD_PARAMETERS);
            o.pkey.reset(key, EvpPkeyFree());
        }
    }
    o.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
    return TEE_SUCCESS;
}

// The caller has already checked bits against the type and maxSize, so bits / 8 is exactly 16, 24
// or 32 for AES.
TEE_Result generateKey(Object& o, uint32_t bits, const TEE_Attribute* params, uint32_t count) {
    if (o.type == TEE_TYPE_AES) {
        std::vector<uint8_t> secret(bits / 8);
        if (RAND_priv_bytes(secret.data(), int(secret.size())) != 1) return TEE_ERROR_GENERIC;
        o.refAttrs[TEE_ATTR_SECRET_VALUE] = std::move(secret);
    } else {
        BnPtr exponent(BN_new());
        // 65537 is used unless a parameter gives another exponent; each parameter replaces the
        // previous one, so the last one wins.
        BN_set_word(exponent.get(), 65537);
        for (uint32_t i = 0; i < count; ++i) {
            if (params[i].attributeID != TEE_ATTR_RSA_PUBLIC_EXPONENT)
                panic("TEE_GenerateKey", "parameter is not a public exponent");
            checkBuffer("TEE_GenerateKey", params[i].content.ref.buffer,
                        params[i].content.ref.length);
            exponent.reset(BN_bin2bn(static_cast<const uint8_t*>(params[i].content.ref.buffer),
                                     int(params[i].content.ref.length), nullptr));
        }
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) > 0 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent.get()) > 0 &&
                  EVP_PKEY_generate(ctx, &key) > 0;
        EVP_PKEY_CTX_free(ctx);
        // OpenSSL rejecting the exponent or size is reported as TEE_ERROR_BAD_PARAMETERS, and
        // nothing has been stored in the object yet.
        if (!ok) return TEE_ERROR_BAD_PARAMETERS;
        o.pkey.reset(key, EvpPkeyFree());
        // pkey is set first; clearKey resets it together with any attributes already copied, so a
        // failure leaves no partial key.
        if (!copyRsaAttributes(key, o)) {
            o.clearKey();
            return TEE_ERROR_GENERIC;
        }
    }
    // The recorded size is the requested bit count, not a length derived from the stored
    // attributes.
    o.size = bits;
    o.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
    return TEE_SUCCESS;
}

// Both contexts may be null, for example for a signature operation that has neither; OpenSSL's
// free functions accept null.
Operation::~Operation() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(cipher);
}

}  // namespace teehost

using namespace teehost;

extern "C" {

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize,
                                       TEE_ObjectHandle* object) {
    apiCall(__func__);
    checkBuffer("TEE_AllocateTransientObject", object, sizeof *object);
    if (!object) panic("TEE_AllocateTransientObject", "null handle pointer");
    *object = TEE_HANDLE_NULL;
    bool known;
    if (!objectTypeAllows(objectType, maxObjectSize, &known)) return TEE_ERROR_NOT_SUPPORTED;
    Instance& inst = current();
    auto o = std::make_unique<Object>();
    o->type = objectType;
    o->maxSize = maxObjectSize;
    o->heapCharge = objectCharge(objectType, maxObjectSize);
    // The charge is taken before the object is registered. If it fails, the unique_ptr destroys
    // the object and nothing is added.
    if (!inst.charge(o->heapCharge)) return TEE_ERROR_OUT_OF_MEMORY;
    *object = inst.addObject(std::move(o));
    return TEE_SUCCESS;
}

void TEE_FreeTransientObject(TEE_ObjectHandle object) {
    apiCall(__func__);
    if (object == TEE_HANDLE_NULL) return;
    Instance& inst = current();
    // A persistent handle must be released with TEE_CloseObject; this function panics instead of
    // closing it.
    if (inst.object(object, "TEE_FreeTransientObject")->persistent())
        panic("TEE_FreeTransientObject", "handle is a persistent object");
    inst.takeObject(object, "TEE_FreeTransientObject");
}

void TEE_ResetTransientObject(TEE_ObjectHandle object) {
    apiCall(__func__);
    if (object == TEE_HANDLE_NULL) return;
    Object* o = current().object(object, "TEE_ResetTransientObject");
    if (o->persistent()) panic("TEE_ResetTransientObject", "handle is a persistent object");
    o->clearKey();
    // Unlike clearKey alone, this also undoes every usage restriction, so the object can again be
    // used for anything.
    o->usage = kFullUsage;  // back to the state it was allocated in, as OP-TEE does
}

TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage) {
    apiCall(__func__);
    Object* o = current().object(object, __func__);
    // AND-ing can only remove bits. Example: full usage restricted to TEE_USAGE_SIGN leaves only
    // the sign bit, and asking again for more bits cannot add them back.
    const uint32_t usage = o->usage & objectUsage;
    // An unchanged usage returns early, so a persistent object's file is not rewritten.
    if (usage == o->usage) return TEE_SUCCESS;
    // A persistent object keeps the restriction in its file, as OP-TEE does.
    if (o->persistent()) {
        // The file is updated before memory. On the two storage errors returned here, the
        // in-memory usage stays unchanged and matches the file.
        const TEE_Result res = storeObjectUsage(*o, usage);
        if (res == TEE_ERROR_CORRUPT_OBJECT || res == TEE_ERROR_STORAGE_NOT_AVAILABLE) return res;
        if (res != TEE_SUCCESS) panic(__func__, "the object's usage could not be stored", res);
    }
    o->usage = usage;
    return TEE_SUCCESS;
}

void TEE_CloseObject(TEE_ObjectHandle object) {
    apiCall(__func__);
    if (object == TEE_HANDLE_NULL) return;
    current().takeObject(object, "TEE_CloseObject");
}

void TEE_InitRefAttribute(TEE_Attribute* attr, uint32_t attributeID, const void* buffer,
                          size_t length) {
    apiCall(__func__);
    checkBuffer("TEE_InitRefAttribute", attr, sizeof *attr);
    if (!attr) panic("TEE_InitRefAttribute", "null attribute");
    if (attributeID & TEE_ATTR_FLAG_VALUE)
        panic("TEE_InitRefAttribute", "attribute id names a value attribute");
    attr->attributeID = attributeID;
    // Only the pointer is kept, so the buffer must stay valid until the attribute is used;
    // populateObject copies its contents then.
    attr->content.ref.buffer = const_cast<void*>(buffer);
    attr->content.ref.length = length;
}

void TEE_InitValueAttribute(TEE_Attribute* attr, uint32_t attributeID, uint32_t a, uint32_t b) {
    apiCall(__func__);
    checkBuffer("TEE_InitValueAttribute", attr, sizeof *attr);
    if (!attr) panic("TEE_InitValueAttribute", "null attribute");
    if (!(attributeID & TEE_ATTR_FLAG_VALUE))
        panic("TEE_InitValueAttribute", "attribute id names a buffer attribute");
    attr->attributeID = attributeID;
    attr->content.value.a = a;
    attr->content.value.b = b;
}

TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute* attrs,
                                       uint32_t attrCount) {
    apiCall(__func__);
    Object* o = current().object(object, "TEE_PopulateTransientObject");
    // A transient object can be populated once. To load new attributes it must first be reset with
    // TEE_ResetTransientObject.
    if (o->persistent() || o->initialized())
        panic("TEE_PopulateTransientObject", "object is persistent or already populated");
    checkBuffer("TEE_PopulateTransientObject", attrs, sizeof(TEE_Attribute) * attrCount);
    // A zero count with a null array is accepted and reaches populateObject, which then panics for
    // a missing mandatory attribute.
    if (attrCount && !attrs) panic("TEE_PopulateTransientObject", "null attributes");
    return populateObject(*o, attrs, attrCount, "TEE_PopulateTransientObject");
}

TEE_Result TEE_GenerateKey(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute* params,
                           uint32_t paramCount) {
    apiCall(__func__);
    Object* o = current().object(object, "TEE_GenerateKey");
    if (o->persistent() || o->initialized())
        panic("TEE_GenerateKey", "object is persistent or already holds a key");
    bool known;
    // Unlike populate, a size that does not fit the object is a panic here, not an error return.
    if (keySize > o->maxSize || !objectTypeAllows(o->type, keySize, &known))
        panic("TEE_GenerateKey", "key size not supported by the object");
    checkBuffer("TEE_GenerateKey", params, sizeof(TEE_Attribute) * paramCount);
    return generateKey(*o, keySize, params, paramCount);
}

TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo* objectInfo) {
    apiCall(__func__);
    Object* o = current().object(object, "TEE_GetObjectInfo1");
    checkBuffer("TEE_GetObjectInfo1", objectInfo, sizeof *objectInfo);
    if (!objectInfo) panic("TEE_GetObjectInfo1", "null info");
    objectInfo->objectType = o->type;
    objectInfo->objectSize = o->size;
    objectInfo->maxObjectSize = o->maxSize;
    objectInfo->objectUsage = o->usage;
    // Transient objects have no data, so dataSize is 0 for them. dataPosition is always reported
    // as 0.
    objectInfo->dataSize = o->data.size();
    objectInfo->dataPosition = 0;
    objectInfo->handleFlags = o->handleFlags;
    return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void* buffer,
                                        size_t* size) {
    apiCall(__func__);
    Object* o = current().object(object, "TEE_GetObjectBufferAttribute");
    if (attributeID & TEE_ATTR_FLAG_VALUE)
        panic("TEE_GetObjectBufferAttribute", "attribute is a value attribute");
    // The extractable check comes before the attribute is looked up, so asking for a secret
    // attribute of a non-extractable object panics even if the object holds no key.
    if (!(attributeID & TEE_ATTR_FLAG_PUBLIC) && !(o->usage & TEE_USAGE_EXTRACTABLE))
        panic("TEE_GetObjectBufferAttribute", "secret attribute of a non-extractable object");
    checkBuffer("TEE_GetObjectBufferAttribute", size, sizeof *size);
    if (!size) panic("TEE_GetObjectBufferAttribute", "null size");
    auto it = o->refAttrs.find(attributeID);
    // An uninitialized object reports every attribute as not found, even though refAttrs is
    // already empty after clearKey.
    if (!o->initialized() || it == o->refAttrs.end()) return TEE_ERROR_ITEM_NOT_FOUND;
    // A device keeps RSA attributes as numbers and gives them back in their shortest
    // big-endian form, whatever leading zeros they were populated with.
    const std::vector<uint8_t>& stored = it->second;
    size_t skip = 0;
    if (isRsaAttribute(attributeID))
        while (skip < stored.size() && stored[skip] == 0) ++skip;
    const size_t length = stored.size() - skip;
    // When the buffer is too short, the needed length is reported and nothing is written, so the
    // caller can retry with a larger buffer.
    if (*size < length) {
        *size = length;
        return TEE_ERROR_SHORT_BUFFER;
    }
    checkBuffer("TEE_GetObjectBufferAttribute", buffer, length);
    if (length > 0) std::memcpy(buffer, stored.data() + skip, length);
    *size = length;
    return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectValueAttribute(TEE_ObjectHandle object, uint32_t attributeID, uint32_t* a,
                                       uint32_t* b) {
    apiCall(__func__);
    Object* o = current().object(object, "TEE_GetObjectValueAttribute");
    if (!(attributeID & TEE_ATTR_FLAG_VALUE))
        panic("TEE_GetObjectValueAttribute", "attribute is a buffer attribute");
    // Returns the pair as stored. A null a or b skips that half, and no initialized or extractable
    // check is made.
    auto it = o->valueAttrs.find(attributeID);
    if (it == o->valueAttrs.end()) return TEE_ERROR_ITEM_NOT_FOUND;
    if (a) *a = it->second.first;
    if (b) *b = it->second.second;
    return TEE_SUCCESS;
}

}  // extern "C"
