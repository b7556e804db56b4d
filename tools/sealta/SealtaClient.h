// A normal-world client of sealta over the TEE Client API: one session per object.
#pragma once

#include <ByteArray.h>
#include <sealta_ta.h>
#include <tee_client_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TaSession.h"

namespace sealta {

// Size of the sealed form of n bytes: IV plus the PKCS#7-padded ciphertext.
constexpr size_t sealedSize(size_t n) { return SEAL_SEALED_SIZE(n); }

class SealtaClient {
public:
    SealtaClient() = default;
    ~SealtaClient();
    SealtaClient(const SealtaClient&) = delete;
    SealtaClient& operator=(const SealtaClient&) = delete;

    TEEC_Result open();
    void close();

    // *sealed receives what the TA returned, from an output buffer of sealedSize(plain).
    TEEC_Result seal(const ByteArray& plain, ByteArray* sealed);
    // foreign: sealed elsewhere and handed to the unwrap TA.  The output buffer is as
    // large as the input, which always suffices.
    TEEC_Result unseal(const ByteArray& sealed, ByteArray* plain, bool foreign = false);

    // The commands with parameter 1's a and the output capacity as given.  *out holds the
    // TA's result on success and is empty otherwise.
    TEEC_Result sealWith(const ByteArray& plain, uint32_t a, size_t capacity, ByteArray* sealed);
    TEEC_Result unsealWith(const ByteArray& sealed, uint32_t a, size_t capacity, ByteArray* plain);

    uint32_t lastOrigin() const { return m_session.lastOrigin(); }
    // Parameter 2's size after the last command, also on failure (with
    // TEE_ERROR_SHORT_BUFFER it may tell the size needed).
    size_t lastOutputSize() const { return m_lastOutputSize; }

private:
    TEEC_Result invoke(uint32_t command, const ByteArray& in, uint32_t a, size_t capacity,
                       ByteArray* out);

    teeclient::TaSession m_session;
    size_t m_lastOutputSize = 0;
};

// "TEE_ERROR_BAD_FORMAT", ... or the number in hex.
using teeclient::resultName;

}  // namespace sealta
