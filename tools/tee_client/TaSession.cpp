#include "TaSession.h"

#include <cstdio>

namespace teeclient {

TaSession::~TaSession()
{
    close();
}

TEEC_Result TaSession::open(const TEEC_UUID &ta)
{
    close();
    TEEC_Result res = TEEC_InitializeContext(nullptr, &m_context);
    if (res != TEEC_SUCCESS) return res;
    m_contextOpen = true;
    res = TEEC_OpenSession(&m_context, &m_session, &ta, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                           &m_origin);
    if (res != TEEC_SUCCESS) {
        close();
        return res;
    }
    m_sessionOpen = true;
    return TEEC_SUCCESS;
}

void TaSession::close()
{
    if (m_sessionOpen) TEEC_CloseSession(&m_session);
    if (m_contextOpen) TEEC_FinalizeContext(&m_context);
    m_sessionOpen = m_contextOpen = false;
}

TEEC_Result TaSession::invoke(uint32_t command, TEEC_Operation *operation)
{
    if (!m_sessionOpen) return TEEC_ERROR_BAD_STATE;
    return TEEC_InvokeCommand(&m_session, command, operation, &m_origin);
}

std::string resultName(uint32_t result)
{
    switch (result) {
    case TEEC_SUCCESS: return "TEE_SUCCESS";
    case TEEC_ERROR_GENERIC: return "TEE_ERROR_GENERIC";
    case TEEC_ERROR_ACCESS_DENIED: return "TEE_ERROR_ACCESS_DENIED";
    case TEEC_ERROR_CANCEL: return "TEE_ERROR_CANCEL";
    case TEEC_ERROR_ACCESS_CONFLICT: return "TEE_ERROR_ACCESS_CONFLICT";
    case TEEC_ERROR_EXCESS_DATA: return "TEE_ERROR_EXCESS_DATA";
    case TEEC_ERROR_BAD_FORMAT: return "TEE_ERROR_BAD_FORMAT";
    case TEEC_ERROR_BAD_PARAMETERS: return "TEE_ERROR_BAD_PARAMETERS";
    case TEEC_ERROR_BAD_STATE: return "TEE_ERROR_BAD_STATE";
    case TEEC_ERROR_ITEM_NOT_FOUND: return "TEE_ERROR_ITEM_NOT_FOUND";
    case TEEC_ERROR_NOT_IMPLEMENTED: return "TEE_ERROR_NOT_IMPLEMENTED";
    case TEEC_ERROR_NOT_SUPPORTED: return "TEE_ERROR_NOT_SUPPORTED";
    case TEEC_ERROR_NO_DATA: return "TEE_ERROR_NO_DATA";
    case TEEC_ERROR_OUT_OF_MEMORY: return "TEE_ERROR_OUT_OF_MEMORY";
    case TEEC_ERROR_BUSY: return "TEE_ERROR_BUSY";
    case TEEC_ERROR_COMMUNICATION: return "TEE_ERROR_COMMUNICATION";
    case TEEC_ERROR_SECURITY: return "TEE_ERROR_SECURITY";
    case TEEC_ERROR_SHORT_BUFFER: return "TEE_ERROR_SHORT_BUFFER";
    case TEEC_ERROR_TARGET_DEAD: return "TEE_ERROR_TARGET_DEAD";
    case TEEC_ERROR_EXTERNAL_CANCEL: return "TEE_ERROR_EXTERNAL_CANCEL";
    case 0xF0100001: return "TEE_ERROR_CORRUPT_OBJECT";
    case 0xF0100002: return "TEE_ERROR_CORRUPT_OBJECT_2";
    case 0xFFFF3041: return "TEE_ERROR_STORAGE_NO_SPACE";
    case 0xFFFF3071: return "TEE_ERROR_MAC_INVALID";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", unsigned(result));
        return text;
    }
    }
}

} // namespace teeclient
