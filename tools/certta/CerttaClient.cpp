/*
 * Wraps certta's commands around one TaSession. Each method fills a TEEC_Operation with the
 * parameter types the TA expects, points temporary memory references at the caller's buffers,
 * invokes one command and returns the TEE result unchanged. open must succeed before the command
 * methods are used. Output buffers are sized by the caller and shrunk afterwards to the length the
 * TA reports, when it fits. resultName names certta's own error codes, and devicePublicKey reads
 * the stored key's public attributes from host TEE storage without a session.
 */
#include "CerttaClient.h"

#include <certta_ta.h>
#ifndef TETHRA_TEE_CLIENT_OPTEE
#include <tee_host.h>
#endif

namespace certta {

namespace {

// The same UUID opens the session and names the TA's storage object in devicePublicKey.
const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

// certta's object id of the device key; the host TEE lets us read its public part.
const uint8_t kDeviceKeyObjectId[8] = {0x1F, 0xB8, 0xE7, 0xB9, 0x3A, 0xAD, 0x6E, 0x48};
// Attribute ids passed to the host storage read for the modulus and the public exponent.
constexpr uint32_t kAttrRsaModulus = 0xD0000130;
constexpr uint32_t kAttrRsaPublicExponent = 0xD0000230;

}  // namespace

CerttaClient::~CerttaClient() = default;

TEEC_Result CerttaClient::open() { return m_session.open(kCerttaUuid); }

void CerttaClient::close() { m_session.close(); }

// deviceBlob may be empty, in which case a zero-size buffer is sent; certta-client does this when
// no device key was given and then reports the key as generated.
TEEC_Result CerttaClient::provision(const Bytes& issuerBlob, const Bytes& deviceBlob) {
    TEEC_Operation op{};
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<uint8_t*>(issuerBlob.data());
    op.params[0].tmpref.size = issuerBlob.size();
    op.params[1].tmpref.buffer = const_cast<uint8_t*>(deviceBlob.data());
    op.params[1].tmpref.size = deviceBlob.size();
    return m_session.invoke(CERT_CMD_PROVISION_KEYS, &op);
}

// *provisioned is true only when the call succeeded and the TA returned 1 in value a; on any
// failure it is false and the error is returned.
TEEC_Result CerttaClient::isProvisioned(bool* provisioned) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    TEEC_Result res = m_session.invoke(CERT_CMD_IS_PROVISIONED, &op);
    *provisioned = res == TEEC_SUCCESS && op.params[0].value.a == 1;
    return res;
}

// The buffer is filled to capacity before the call so the TA has room to write. Afterwards it is
// shrunk to the size the TA reported, or left at capacity when the reported size is larger.
TEEC_Result CerttaClient::sign(const Bytes& digest, Bytes* signature, size_t capacity) {
    signature->assign(capacity, 0);
    uint8_t unused = 0;
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                     TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<uint8_t*>(digest.data());
    op.params[0].tmpref.size = digest.size();
    // Parameter 1 is sent as an empty input that points at a local byte rather than at null.
    op.params[1].tmpref.buffer = &unused;
    op.params[1].tmpref.size = 0;
    op.params[2].tmpref.buffer = signature->data();
    op.params[2].tmpref.size = signature->size();
    TEEC_Result res = m_session.invoke(CERT_CMD_SIGN, &op);
    if (op.params[2].tmpref.size <= capacity) signature->resize(op.params[2].tmpref.size);
    return res;
}

// The certificate travels in-out and is overwritten in place at its existing length; parameter 2
// starts as echoCapacity zero bytes and is trimmed the same way as the signature in sign.
TEEC_Result CerttaClient::makeDeviceCert(const std::string& macText, Bytes* certificate,
                                         Bytes* macEcho, size_t echoCapacity) {
    Bytes echo(echoCapacity, 0);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INOUT,
                                     TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<char*>(macText.data());
    op.params[0].tmpref.size = macText.size();
    op.params[1].tmpref.buffer = certificate->data();
    op.params[1].tmpref.size = certificate->size();
    op.params[2].tmpref.buffer = echo.data();
    op.params[2].tmpref.size = echo.size();
    TEEC_Result res = m_session.invoke(CERT_CMD_MAKE_DEVICE_CERT, &op);
    if (op.params[2].tmpref.size <= echoCapacity) echo.resize(op.params[2].tmpref.size);
    if (macEcho) *macEcho = std::move(echo);
    return res;
}

// Names certta's own codes; every other value goes to the generic TEE naming.
std::string resultName(uint32_t result) {
    switch (result) {
        case CERT_ERR_NO_DEVICE_KEY:
            return "CERT_ERR_NO_DEVICE_KEY";
        case CERT_ERR_NO_ISSUER_KEY:
            return "CERT_ERR_NO_ISSUER_KEY";
        case CERT_ERR_STORE_DEVICE_KEY:
            return "CERT_ERR_STORE_DEVICE_KEY";
        case CERT_ERR_STORE_ISSUER_KEY:
            return "CERT_ERR_STORE_ISSUER_KEY";
        case CERT_ERR_BAD_DEVICE_KEY_BLOB:
            return "CERT_ERR_BAD_DEVICE_KEY_BLOB";
        case CERT_ERR_BAD_ISSUER_KEY_BLOB:
            return "CERT_ERR_BAD_ISSUER_KEY_BLOB";
        case CERT_ERR_KEYGEN:
            return "CERT_ERR_KEYGEN";
        case CERT_ERR_SIGN:
            return "CERT_ERR_SIGN";
        case CERT_ERR_TEMPLATE:
            return "CERT_ERR_TEMPLATE";
        case CERT_ERR_TEMPLATE_SIGNATURE:
            return "CERT_ERR_TEMPLATE_SIGNATURE";
        case CERT_ERR_DEVICE_KEY_MISFIT:
            return "CERT_ERR_DEVICE_KEY_MISFIT";
        case CERT_ERR_NO_DEVICE_ID:
            return "CERT_ERR_NO_DEVICE_ID";
        default:
            return teeclient::resultName(result);
    }
}

// Outside OP-TEE, reads each attribute into a 1024-byte buffer and trims it to the size the host
// reports; the first failure is returned at once, leaving the later output untouched.
TEEC_Result devicePublicKey(Bytes* modulus, Bytes* exponent) {
#ifdef TETHRA_TEE_CLIENT_OPTEE
    // OP-TEE keeps the key in secure storage, out of the normal world's reach.
    (void)modulus;
    (void)exponent;
    return TEEC_ERROR_NOT_SUPPORTED;
#else
    for (auto [id, out] :
         {std::pair{kAttrRsaModulus, modulus}, std::pair{kAttrRsaPublicExponent, exponent}}) {
        size_t size = 1024;
        out->assign(size, 0);
        TEEC_Result res = teehost_read_public_attribute(
            &kCerttaUuid, kDeviceKeyObjectId, sizeof kDeviceKeyObjectId, id, out->data(), &size);
        if (res != TEEC_SUCCESS) return res;
        out->resize(size);
    }
    return TEEC_SUCCESS;
#endif
}

}  // namespace certta
