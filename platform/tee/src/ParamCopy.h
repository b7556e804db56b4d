// Turning a caller's parameters into what the TA sees (private copies, or the client's
// shared memory itself) and back.
#pragma once

#include <cstring>

#include "Runtime.h"

namespace teehost {

// Memref and value parameter kinds, the same numbers for TEE and TEEC types.
inline bool isMemref(uint32_t t) {
    return t == TEE_PARAM_TYPE_MEMREF_INPUT || t == TEE_PARAM_TYPE_MEMREF_OUTPUT ||
           t == TEE_PARAM_TYPE_MEMREF_INOUT;
}
inline bool isValue(uint32_t t) {
    return t == TEE_PARAM_TYPE_VALUE_INPUT || t == TEE_PARAM_TYPE_VALUE_OUTPUT ||
           t == TEE_PARAM_TYPE_VALUE_INOUT;
}
inline bool returnsData(uint32_t t) {
    return t == TEE_PARAM_TYPE_MEMREF_OUTPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT ||
           t == TEE_PARAM_TYPE_VALUE_OUTPUT || t == TEE_PARAM_TYPE_VALUE_INOUT;
}

// Fills one slot with a copy of a buffer.  libteec copies a client's temporary reference
// in whatever its direction; between TAs an output-only buffer starts zeroed.
enum class OutputStart { ClientBytes, Zeroed };
inline void copyIn(ParamSlot& slot, uint32_t type, const void* buffer, size_t size,
                   OutputStart output) {
    slot.type = type;
    slot.hasBuffer = buffer != nullptr;
    slot.size = size;
    if (!buffer) return;
    if (type == TEE_PARAM_TYPE_MEMREF_OUTPUT && output == OutputStart::Zeroed) {
        slot.bytes.assign(size, 0);
    } else {
        const auto* p = static_cast<const uint8_t*>(buffer);
        slot.bytes.assign(p, p + size);
    }
}

// Hands the client's shared memory to the TA as it is: the TA reads and writes it in
// place, as OP-TEE maps it into the TA.
inline void mapIn(ParamSlot& slot, uint32_t type, uint8_t* buffer, size_t size) {
    slot.type = type;
    slot.hasBuffer = buffer != nullptr;
    slot.mapped = buffer;
    slot.mappedSize = size;
    slot.size = size;
}

// Copies what the TA returned into the caller's buffer: the data when it fits (a mapped
// buffer already holds it), and the size either way (a larger size tells the caller how
// much was needed).
inline void copyOut(const ParamSlot& slot, void* buffer, size_t* size) {
    if (!slot.mapped && slot.hasBuffer && slot.size <= slot.bytes.size() && slot.size > 0)
        std::memcpy(buffer, slot.bytes.data(), slot.size);
    *size = slot.size;
}

}  // namespace teehost
