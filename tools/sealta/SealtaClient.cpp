/*
 * Wraps one TA session. seal and unseal choose parameter 1's value and the output capacity. invoke
 * packs the input buffer, that value and an output buffer into a TEEC operation, runs the command
 * and shrinks the output to the size the TA reported. Every call first clears the output and
 * m_lastOutputSize.
 */
#include "SealtaClient.h"

#include <sealta_ta.h>

namespace sealta {

namespace {

const TEEC_UUID kSealtaUuid = TA_SEALTA_UUID;

}  // namespace

SealtaClient::~SealtaClient() = default;

TEEC_Result SealtaClient::open() { return m_session.open(kSealtaUuid); }

void SealtaClient::close() { m_session.close(); }

TEEC_Result SealtaClient::seal(const ByteArray& plain, ByteArray* sealed) {
    return sealWith(plain, 1, sealedSize(plain.size()), sealed);
}

TEEC_Result SealtaClient::unseal(const ByteArray& sealed, ByteArray* plain, bool foreign) {
    // The value is 0 for foreign data and 1 for data sealed here; either way the output capacity
    // equals the input size.
    return unsealWith(sealed, foreign ? 0 : 1, sealed.size(), plain);
}

TEEC_Result SealtaClient::sealWith(const ByteArray& plain, uint32_t a, size_t capacity,
                                   ByteArray* sealed) {
    return invoke(SEAL_CMD_SEAL, plain, a, capacity, sealed);
}

TEEC_Result SealtaClient::unsealWith(const ByteArray& sealed, uint32_t a, size_t capacity,
                                     ByteArray* plain) {
    return invoke(SEAL_CMD_UNSEAL, sealed, a, capacity, plain);
}

TEEC_Result SealtaClient::invoke(uint32_t command, const ByteArray& in, uint32_t a, size_t capacity,
                                 ByteArray* out) {
    out->clear();
    m_lastOutputSize = 0;
    if (!m_session.isOpen()) return TEEC_ERROR_BAD_STATE;
    // A zero-capacity output still gets a buffer: a null one would be a null memref.
    out->assign(capacity ? capacity : 1, 0);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                                     TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    static_assert(TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                                   TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE) == SEAL_PARAM_TYPES,
                  "sealta's parameter types");
    op.params[0].tmpref.buffer = const_cast<unsigned char*>(in.data());
    op.params[0].tmpref.size = in.size();
    op.params[1].value.a = a;
    op.params[2].tmpref.buffer = out->data();
    op.params[2].tmpref.size = capacity;
    const TEEC_Result res = m_session.invoke(command, &op);
    m_lastOutputSize = op.params[2].tmpref.size;
    // The output keeps the reported size only on success and only if it fits the capacity. A
    // larger report leaves the output empty, while lastOutputSize still shows it.
    out->resize(res == TEEC_SUCCESS && m_lastOutputSize <= capacity ? m_lastOutputSize : 0);
    return res;
}

}  // namespace sealta
