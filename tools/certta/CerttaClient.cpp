#include "CerttaClient.h"

#include <cstdio>

#include <certta_ta.h>
#include <tee_host.h>

namespace certta {

namespace {

const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

// certta's object id of the device key; the host TEE lets us read its public part.
const uint8_t kDeviceKeyObjectId[8] = {0x1F, 0xB8, 0xE7, 0xB9, 0x3A, 0xAD, 0x6E, 0x48};
constexpr uint32_t kAttrRsaModulus = 0xD0000130;
constexpr uint32_t kAttrRsaPublicExponent = 0xD0000230;

} // namespace

CerttaClient::~CerttaClient()
{
    close();
}

TEEC_Result CerttaClient::open()
{
    close();
    TEEC_Result res = TEEC_InitializeContext(nullptr, &m_context);
    if (res != TEEC_SUCCESS) return res;
    m_contextOpen = true;
    res = TEEC_OpenSession(&m_context, &m_session, &kCerttaUuid, TEEC_LOGIN_PUBLIC, nullptr,
                           nullptr, &m_origin);
    if (res != TEEC_SUCCESS) {
        close();
        return res;
    }
    m_sessionOpen = true;
    return TEEC_SUCCESS;
}

void CerttaClient::close()
{
    if (m_sessionOpen) TEEC_CloseSession(&m_session);
    if (m_contextOpen) TEEC_FinalizeContext(&m_context);
    m_sessionOpen = m_contextOpen = false;
}

TEEC_Result CerttaClient::provision(const Bytes &issuerBlob, const Bytes &deviceBlob)
{
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE,
                                     TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<uint8_t *>(issuerBlob.data());
    op.params[0].tmpref.size = issuerBlob.size();
    op.params[1].tmpref.buffer = const_cast<uint8_t *>(deviceBlob.data());
    op.params[1].tmpref.size = deviceBlob.size();
    return TEEC_InvokeCommand(&m_session, CERT_CMD_PROVISION_KEYS, &op, &m_origin);
}

TEEC_Result CerttaClient::isProvisioned(bool *provisioned)
{
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    TEEC_Result res = TEEC_InvokeCommand(&m_session, CERT_CMD_IS_PROVISIONED, &op, &m_origin);
    *provisioned = res == TEEC_SUCCESS && op.params[0].value.a == 1;
    return res;
}

TEEC_Result CerttaClient::sign(const Bytes &digest, Bytes *signature, size_t capacity)
{
    signature->assign(capacity, 0);
    uint8_t unused = 0;
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                     TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<uint8_t *>(digest.data());
    op.params[0].tmpref.size = digest.size();
    op.params[1].tmpref.buffer = &unused;
    op.params[1].tmpref.size = 0;
    op.params[2].tmpref.buffer = signature->data();
    op.params[2].tmpref.size = signature->size();
    TEEC_Result res = TEEC_InvokeCommand(&m_session, CERT_CMD_SIGN, &op, &m_origin);
    if (op.params[2].tmpref.size <= capacity) signature->resize(op.params[2].tmpref.size);
    return res;
}

TEEC_Result CerttaClient::makeDeviceCert(const std::string &macText, Bytes *certificate,
                                         Bytes *macEcho, size_t echoCapacity)
{
    Bytes echo(echoCapacity, 0);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INOUT,
                                     TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    op.params[0].tmpref.buffer = const_cast<char *>(macText.data());
    op.params[0].tmpref.size = macText.size();
    op.params[1].tmpref.buffer = certificate->data();
    op.params[1].tmpref.size = certificate->size();
    op.params[2].tmpref.buffer = echo.data();
    op.params[2].tmpref.size = echo.size();
    TEEC_Result res = TEEC_InvokeCommand(&m_session, CERT_CMD_MAKE_DEVICE_CERT, &op, &m_origin);
    if (op.params[2].tmpref.size <= echoCapacity) echo.resize(op.params[2].tmpref.size);
    if (macEcho) *macEcho = std::move(echo);
    return res;
}

std::string resultName(uint32_t result)
{
    switch (result) {
    case TEEC_SUCCESS: return "TEE_SUCCESS";
    case CERT_ERR_NO_DEVICE_KEY: return "CERT_ERR_NO_DEVICE_KEY";
    case CERT_ERR_NO_ISSUER_KEY: return "CERT_ERR_NO_ISSUER_KEY";
    case CERT_ERR_STORE_DEVICE_KEY: return "CERT_ERR_STORE_DEVICE_KEY";
    case CERT_ERR_STORE_ISSUER_KEY: return "CERT_ERR_STORE_ISSUER_KEY";
    case CERT_ERR_BAD_DEVICE_KEY_BLOB: return "CERT_ERR_BAD_DEVICE_KEY_BLOB";
    case CERT_ERR_BAD_ISSUER_KEY_BLOB: return "CERT_ERR_BAD_ISSUER_KEY_BLOB";
    case CERT_ERR_KEYGEN: return "CERT_ERR_KEYGEN";
    case CERT_ERR_SIGN: return "CERT_ERR_SIGN";
    case CERT_ERR_TEMPLATE: return "CERT_ERR_TEMPLATE";
    case CERT_ERR_TEMPLATE_SIGNATURE: return "CERT_ERR_TEMPLATE_SIGNATURE";
    case TEEC_ERROR_GENERIC: return "TEE_ERROR_GENERIC";
    case TEEC_ERROR_ACCESS_DENIED: return "TEE_ERROR_ACCESS_DENIED";
    case TEEC_ERROR_ACCESS_CONFLICT: return "TEE_ERROR_ACCESS_CONFLICT";
    case TEEC_ERROR_BAD_FORMAT: return "TEE_ERROR_BAD_FORMAT";
    case TEEC_ERROR_BAD_PARAMETERS: return "TEE_ERROR_BAD_PARAMETERS";
    case TEEC_ERROR_BAD_STATE: return "TEE_ERROR_BAD_STATE";
    case TEEC_ERROR_ITEM_NOT_FOUND: return "TEE_ERROR_ITEM_NOT_FOUND";
    case TEEC_ERROR_NOT_SUPPORTED: return "TEE_ERROR_NOT_SUPPORTED";
    case TEEC_ERROR_OUT_OF_MEMORY: return "TEE_ERROR_OUT_OF_MEMORY";
    case TEEC_ERROR_SHORT_BUFFER: return "TEE_ERROR_SHORT_BUFFER";
    case TEEC_ERROR_TARGET_DEAD: return "TEE_ERROR_TARGET_DEAD";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", unsigned(result));
        return text;
    }
    }
}

TEEC_Result devicePublicKey(Bytes *modulus, Bytes *exponent)
{
    for (auto [id, out] : {std::pair{kAttrRsaModulus, modulus},
                           std::pair{kAttrRsaPublicExponent, exponent}}) {
        size_t size = 1024;
        out->assign(size, 0);
        TEEC_Result res = teehost_read_public_attribute(&kCerttaUuid, kDeviceKeyObjectId,
                                                        sizeof kDeviceKeyObjectId, id,
                                                        out->data(), &size);
        if (res != TEEC_SUCCESS) return res;
        out->resize(size);
    }
    return TEEC_SUCCESS;
}

} // namespace certta
