/*
 * Holds one TEE Client API context and one session with a trusted application. open() initializes
 * the context, then opens the session. invoke() sends commands through that session. close() and
 * the destructor tear both down in the reverse order. Two flags record which half is live, so
 * close() can run any number of times, including after an open() that failed halfway. The free
 * functions turn result codes into message text: a name for each code, a hint on where a missing
 * TA was looked for, where storage lives, and which codes mean storage cannot be used.
 */
#include "TaSession.h"

#ifndef TETHRA_TEE_CLIENT_OPTEE
#include <tee_host.h>
#endif

#include <cstdio>

namespace teeclient {

TaSession::~TaSession() { close(); }

TEEC_Result TaSession::open(const TEEC_UUID& ta) {
    // Releases any earlier context and session first, so that reopening never overwrites a live
    // m_context or m_session.
    close();
    TEEC_Result res = TEEC_InitializeContext(nullptr, &m_context);
    if (res != TEEC_SUCCESS) return res;
    // Marked before the session is opened so that the failure path below finalizes this context.
    m_contextOpen = true;
    // Opens with public login and no connection data or operation; the library writes the return
    // origin into m_origin, which lastOrigin() reports.
    res = TEEC_OpenSession(&m_context, &m_session, &ta, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                           &m_origin);
    if (res != TEEC_SUCCESS) {
        // Finalizes only the context: m_sessionOpen is still false, so no session that never
        // opened gets closed.
        close();
        return res;
    }
    m_sessionOpen = true;
    return TEEC_SUCCESS;
}

void TaSession::close() {
    // The session goes before the context it belongs to, the reverse of open().
    if (m_sessionOpen) TEEC_CloseSession(&m_session);
    if (m_contextOpen) TEEC_FinalizeContext(&m_context);
    m_sessionOpen = m_contextOpen = false;
}

TEEC_Result TaSession::invoke(uint32_t command, TEEC_Operation* operation) {
    // No library call is made without a session; m_origin then keeps its earlier value.
    if (!m_sessionOpen) return TEEC_ERROR_BAD_STATE;
    return TEEC_InvokeCommand(&m_session, command, operation, &m_origin);
}

std::string resultName(uint32_t result) {
    switch (result) {
        case TEEC_SUCCESS:
            return "TEE_SUCCESS";
        case TEEC_ERROR_GENERIC:
            return "TEE_ERROR_GENERIC";
        case TEEC_ERROR_ACCESS_DENIED:
            return "TEE_ERROR_ACCESS_DENIED";
        case TEEC_ERROR_CANCEL:
            return "TEE_ERROR_CANCEL";
        case TEEC_ERROR_ACCESS_CONFLICT:
            return "TEE_ERROR_ACCESS_CONFLICT";
        case TEEC_ERROR_EXCESS_DATA:
            return "TEE_ERROR_EXCESS_DATA";
        case TEEC_ERROR_BAD_FORMAT:
            return "TEE_ERROR_BAD_FORMAT";
        case TEEC_ERROR_BAD_PARAMETERS:
            return "TEE_ERROR_BAD_PARAMETERS";
        case TEEC_ERROR_BAD_STATE:
            return "TEE_ERROR_BAD_STATE";
        case TEEC_ERROR_ITEM_NOT_FOUND:
            return "TEE_ERROR_ITEM_NOT_FOUND";
        case TEEC_ERROR_NOT_IMPLEMENTED:
            return "TEE_ERROR_NOT_IMPLEMENTED";
        case TEEC_ERROR_NOT_SUPPORTED:
            return "TEE_ERROR_NOT_SUPPORTED";
        case TEEC_ERROR_NO_DATA:
            return "TEE_ERROR_NO_DATA";
        case TEEC_ERROR_OUT_OF_MEMORY:
            return "TEE_ERROR_OUT_OF_MEMORY";
        case TEEC_ERROR_BUSY:
            return "TEE_ERROR_BUSY";
        case TEEC_ERROR_COMMUNICATION:
            return "TEE_ERROR_COMMUNICATION";
        case TEEC_ERROR_SECURITY:
            return "TEE_ERROR_SECURITY";
        case TEEC_ERROR_SHORT_BUFFER:
            return "TEE_ERROR_SHORT_BUFFER";
        case TEEC_ERROR_TARGET_DEAD:
            return "TEE_ERROR_TARGET_DEAD";
        case TEEC_ERROR_EXTERNAL_CANCEL:
            return "TEE_ERROR_EXTERNAL_CANCEL";
        case 0xF0100001:
            return "TEE_ERROR_CORRUPT_OBJECT";
        case 0xF0100002:
            return "TEE_ERROR_CORRUPT_OBJECT_2";
        case 0xF0100003:
            return "TEE_ERROR_STORAGE_NOT_AVAILABLE";
        case 0xF0100004:
            return "TEE_ERROR_STORAGE_NOT_AVAILABLE_2";
        case 0xFFFF3041:
            return "TEE_ERROR_STORAGE_NO_SPACE";
        case 0xFFFF3071:
            return "TEE_ERROR_MAC_INVALID";
        default: {
            char text[16];
            // Codes not listed above print as eight hex digits, e.g. 0x12345 gives "0x00012345";
            // that is 10 characters plus the terminator, within 16 for any 32-bit value.
            std::snprintf(text, sizeof text, "0x%08x", unsigned(result));
            return text;
        }
    }
}

std::string openFailure(const char* taName, const TEEC_UUID& ta, TEEC_Result result) {
    std::string text =
        std::string("cannot open a session with ") + taName + ": " + resultName(result);
    // Only a missing TA gets the extra hint; every other result is just the name.
    if (result != TEEC_ERROR_ITEM_NOT_FOUND) return text;
#ifdef TETHRA_TEE_CLIENT_OPTEE
    char uuid[40];
    // Writes the UUID in the 8-4-4-4-12 lowercase hex form: 36 characters plus the terminator,
    // within the 40-byte buffer.
    std::snprintf(uuid, sizeof uuid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  unsigned(ta.timeLow), unsigned(ta.timeMid), unsigned(ta.timeHiAndVersion),
                  ta.clockSeqAndNode[0], ta.clockSeqAndNode[1], ta.clockSeqAndNode[2],
                  ta.clockSeqAndNode[3], ta.clockSeqAndNode[4], ta.clockSeqAndNode[5],
                  ta.clockSeqAndNode[6], ta.clockSeqAndNode[7]);
    return text + " (the TA is not installed: tee-supplicant loads it from /lib/optee_armtz/" +
           uuid + ".ta)";
#else
    char path[4096];
    // Asks the host TEE library for the file it would load for this UUID.
    teehost_ta_path(&ta, path, sizeof path);
    return text + " (the TA is not there: the host TEE looked for " + path +
           "; TEE_HOST_TA_DIR names the folder of the TAs)";
#endif
}

std::string storagePlace() {
#ifdef TETHRA_TEE_CLIENT_OPTEE
    return "OP-TEE's secure storage, kept by tee-supplicant in /data/tee";
#else
    char root[4096];
    teehost_storage_root(root, sizeof root);
    return std::string("the host TEE's storage folder ") + root +
           " (TEE_HOST_STORAGE_DIR names another)";
#endif
}

bool isStorageFailure(TEEC_Result result) {
    // These are the numbers resultName names as the two storage-not-available codes and the
    // no-space code; the corrupt-object and MAC codes are not counted.
    return result == 0xF0100003 || result == 0xF0100004 || result == 0xFFFF3041;
}

}  // namespace teeclient
