// One session with sealta over the TEE Client API alone, so that it serves the host TEE's
// tests and the result-code tests run against OP-TEE alike.
#pragma once

#include <sealta_ta.h>
#include <tee_client_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sealtasupport {

using Bytes = std::vector<unsigned char>;

inline const TEEC_UUID kSealta = TA_SEALTA_UUID;
constexpr uint32_t kParamTypes =
    TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);

inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + seed);
    return b;
}

class SealtaSession {
public:
    SealtaSession() {
        if (TEEC_InitializeContext(nullptr, &m_context) != TEEC_SUCCESS) return;
        m_contextOpen = true;
        uint32_t origin = 0;
        m_opened = TEEC_OpenSession(&m_context, &m_session, &kSealta, TEEC_LOGIN_PUBLIC, nullptr,
                                    nullptr, &origin) == TEEC_SUCCESS;
    }
    ~SealtaSession() {
        if (m_opened) TEEC_CloseSession(&m_session);
        if (m_contextOpen) TEEC_FinalizeContext(&m_context);
    }
    SealtaSession(const SealtaSession&) = delete;
    SealtaSession& operator=(const SealtaSession&) = delete;
    bool opened() const { return m_opened; }

    struct Result {
        TEEC_Result code;
        Bytes out;         // the output buffer cut to the size the TA reported, when it fits
        std::size_t size;  // the size the TA reported
    };

    // The output buffer holds `fill` bytes before the call.
    Result invoke(uint32_t command, const Bytes& in, uint32_t a, std::size_t capacity,
                  uint32_t types = kParamTypes, unsigned char fill = 0) {
        Bytes input = in;  // the Client API takes non-const buffers
        Bytes out(capacity, fill);
        TEEC_Operation op{};
        op.paramTypes = types;
        op.params[0].tmpref.buffer = input.empty() ? nullptr : input.data();
        op.params[0].tmpref.size = input.size();
        op.params[1].value.a = a;
        op.params[2].tmpref.buffer = out.empty() ? nullptr : out.data();
        op.params[2].tmpref.size = out.size();
        uint32_t origin = 0;
        Result r;
        r.code = TEEC_InvokeCommand(&m_session, command, &op, &origin);
        r.size = op.params[2].tmpref.size;
        if (r.size <= out.size()) out.resize(r.size);
        r.out = out;
        return r;
    }
    Result seal(const Bytes& plain, std::size_t capacity) {
        return invoke(SEAL_CMD_SEAL, plain, 1, capacity);
    }
    Result seal(const Bytes& plain) { return seal(plain, 16 * (plain.size() / 16) + 32); }
    Result unseal(const Bytes& sealed, uint32_t a = 1) {
        return invoke(SEAL_CMD_UNSEAL, sealed, a, sealed.size());
    }

private:
    TEEC_Context m_context{};
    TEEC_Session m_session{};
    bool m_contextOpen = false;
    bool m_opened = false;
};

}  // namespace sealtasupport
