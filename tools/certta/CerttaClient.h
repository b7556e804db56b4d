// A normal-world client of certta over the TEE Client API: one session per object.
#pragma once

#include <tee_client_api.h>

#include <cstdint>
#include <string>

#include "RsaKeyBlob.h"
#include "TaSession.h"

namespace certta {

class CerttaClient {
public:
    CerttaClient() = default;
    ~CerttaClient();
    CerttaClient(const CerttaClient&) = delete;
    CerttaClient& operator=(const CerttaClient&) = delete;

    TEEC_Result open();
    void close();

    TEEC_Result provision(const Bytes& issuerBlob, const Bytes& deviceBlob);
    TEEC_Result isProvisioned(bool* provisioned);
    // *signature receives what the TA returned (256 bytes on success).
    TEEC_Result sign(const Bytes& digest, Bytes* signature, size_t capacity = 256);
    // Turns *certificate, a template signed by the issuer key, into the device's
    // certificate in place (keep it only on success). *macEcho, when given, receives what
    // the TA wrote into its at-least-200-byte parameter 2 (the MAC text on success).
    TEEC_Result makeDeviceCert(const std::string& macText, Bytes* certificate,
                               Bytes* macEcho = nullptr, size_t echoCapacity = 200);

    uint32_t lastOrigin() const { return m_session.lastOrigin(); }

private:
    teeclient::TaSession m_session;
};

// "CERT_ERR_SIGN", "TEE_ERROR_BAD_PARAMETERS", ... or the number in hex.
std::string resultName(uint32_t result);

// The device key's public key read from the host TEE's storage (host only).
TEEC_Result devicePublicKey(Bytes* modulus, Bytes* exponent);

}  // namespace certta
