// Key objects (transient or opened from storage) and cryptographic operations.
#pragma once

#include <openssl/evp.h>
#include <tee_internal_api.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace teehost {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class OpenHandleRegistration;

// Every TEE_USAGE_* flag: what an object may do until it is restricted.
constexpr uint32_t kFullUsage = 0xFFFFFFFFu;

struct Object {
    uint32_t type = 0;
    uint32_t maxSize = 0;  // bits
    uint32_t size = 0;     // bits of the key once it is set
    uint32_t usage = kFullUsage;
    uint32_t handleFlags = 0;
    std::map<uint32_t, std::vector<uint8_t>> refAttrs;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> valueAttrs;
    std::vector<uint8_t> data;                             // persistent objects only
    std::unique_ptr<OpenHandleRegistration> registration;  // persistent objects only
    size_t heapCharge = 0;           // taken from the TA's data size (transient objects only)
    std::shared_ptr<EVP_PKEY> pkey;  // built from the RSA attributes on first use

    Object() = default;
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    bool initialized() const { return handleFlags & TEE_HANDLE_FLAG_INITIALIZED; }
    bool persistent() const { return handleFlags & TEE_HANDLE_FLAG_PERSISTENT; }
    void clearKey();
    // A copy of the key part, as an operation keeps it.
    std::unique_ptr<Object> cloneKey() const;
    // The RSA key (pair or public key) as OpenSSL needs it; null when the attributes do
    // not form one.
    EVP_PKEY* rsaKey();
};

// Which key sizes an object type allows (bits); false for unknown types.
bool objectTypeAllows(uint32_t type, uint32_t bits, bool* known);

// What a transient object takes from its TA's data size, as a device's TEE spends memory
// on it: a fixed part for the handle and its bookkeeping, and room for every attribute at
// the largest key size (an RSA key pair holds about five times its modulus).  An
// operation takes its own fixed part for the handle and the algorithm's state, plus a
// key object of its key type and maximum size.
constexpr size_t kObjectCharge = 128;
constexpr size_t kOperationCharge = 512;
size_t objectCharge(uint32_t type, uint32_t maxBits);

// Fills an RSA key pair or AES object from attributes; TEE_ERROR_BAD_PARAMETERS when
// the values cannot make a key of the object's type and size.
TEE_Result populateObject(Object& object, const TEE_Attribute* attrs, uint32_t count,
                          const char* function);
// Whether an RSA key pair's CRT values belong to its modulus and public exponent (true
// for a key without them).
bool rsaCrtConsistent(EVP_PKEY* key);
TEE_Result generateKey(Object& object, uint32_t bits, const TEE_Attribute* params, uint32_t count);

struct Operation {
    TEE_OperationInfo info{};
    std::unique_ptr<Object> key;
    EVP_MD_CTX* md = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    bool active = false;
    size_t pending = 0;     // bytes of an incomplete block fed to the cipher
    size_t heapCharge = 0;  // taken from the TA's data size

    ~Operation();
};

}  // namespace teehost
