// One session with a trusted application over the TEE Client API, and the names of the
// GlobalPlatform result codes: what every TA client tool here starts from.
#pragma once

#include <tee_client_api.h>

#include <cstdint>
#include <string>

namespace teeclient {

class TaSession {
public:
    TaSession() = default;
    ~TaSession();
    TaSession(const TaSession&) = delete;
    TaSession& operator=(const TaSession&) = delete;

    // Opens a context and a session with the TA (closing any earlier one).
    TEEC_Result open(const TEEC_UUID& ta);
    void close();
    bool isOpen() const { return m_sessionOpen; }

    // TEEC_ERROR_BAD_STATE when no session is open.
    TEEC_Result invoke(uint32_t command, TEEC_Operation* operation);
    uint32_t lastOrigin() const { return m_origin; }

private:
    TEEC_Context m_context{};
    TEEC_Session m_session{};
    bool m_contextOpen = false;
    bool m_sessionOpen = false;
    uint32_t m_origin = 0;
};

// "TEE_ERROR_BAD_FORMAT", ... or the number in hex.
std::string resultName(uint32_t result);

// Why a session with the TA could not be opened, in words: the result name, and for a
// missing TA the file that was looked for.
std::string openFailure(const char* taName, const TEEC_UUID& ta, TEEC_Result result);

// Where the TEE keeps the TAs' storage, for messages about storage that cannot be used.
std::string storagePlace();

// True for the results that say the TEE's storage cannot be used (not available, or full).
bool isStorageFailure(TEEC_Result result);

}  // namespace teeclient
