// Turning a caller's parameters into the TEE's private copies and back.
#pragma once

#include <cstring>

#include "Runtime.h"

namespace teehost {

// Memref and value parameter kinds, the same numbers for TEE and TEEC types.
inline bool isMemref(uint32_t t)
{
    return t == TEE_PARAM_TYPE_MEMREF_INPUT || t == TEE_PARAM_TYPE_MEMREF_OUTPUT ||
           t == TEE_PARAM_TYPE_MEMREF_INOUT;
}
inline bool isValue(uint32_t t)
{
    return t == TEE_PARAM_TYPE_VALUE_INPUT || t == TEE_PARAM_TYPE_VALUE_OUTPUT ||
           t == TEE_PARAM_TYPE_VALUE_INOUT;
}
inline bool returnsData(uint32_t t)
{
    return t == TEE_PARAM_TYPE_MEMREF_OUTPUT || t == TEE_PARAM_TYPE_MEMREF_INOUT ||
           t == TEE_PARAM_TYPE_VALUE_OUTPUT || t == TEE_PARAM_TYPE_VALUE_INOUT;
}

// Fills one slot from a buffer; output-only buffers start zeroed.
inline void copyIn(ParamSlot &slot, uint32_t type, const void *buffer, size_t size)
{
    slot.type = type;
    slot.hasBuffer = buffer != nullptr;
    slot.size = size;
    if (!buffer) return;
    if (type == TEE_PARAM_TYPE_MEMREF_OUTPUT) {
        slot.bytes.assign(size, 0);
    } else {
        const auto *p = static_cast<const uint8_t *>(buffer);
        slot.bytes.assign(p, p + size);
    }
}

// Copies what the TA returned into the caller's buffer: the data when it fits, and the
// size either way (a larger size tells the caller how much was needed).
inline void copyOut(const ParamSlot &slot, void *buffer, size_t *size)
{
    if (slot.hasBuffer && slot.size <= slot.bytes.size() && slot.size > 0)
        std::memcpy(buffer, slot.bytes.data(), slot.size);
    *size = slot.size;
}

} // namespace teehost
