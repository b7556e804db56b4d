// Properties, random numbers and sessions from one TA to another.
#include <openssl/rand.h>

#include <cstring>

#include "HostSettings.h"
#include "Objects.h"
#include "ParamCopy.h"
#include "Runtime.h"

using namespace teehost;

namespace {

// The four forms a property value can take; findProperty sets kind and fills only the matching
// field of PropValue.
enum class PropKind { Bool, U32, String, Uuid };

// Only the field named by kind is meaningful; the others keep their defaults.
struct PropValue {
    PropKind kind;
    bool b = false;
    uint32_t u = 0;
    std::string s;
    TEE_UUID uuid{};
};

// Resolves name within one of three pseudo-handle property sets by comparing the handle value. The
// implementation set answers two fixed names, the current-TA set answers the appID plus the loaded
// image's property table, and the client set answers nothing. Any other handle panics, as does a
// null name. Results are TEE_SUCCESS with out filled, TEE_ERROR_ITEM_NOT_FOUND, or
// TEE_ERROR_NOT_SUPPORTED for a table entry whose type tag is not one of the four handled.
TEE_Result findProperty(const char* function, TEE_PropSetHandle set, const char* name,
                        PropValue& out) {
    if (!name) panic(function, "null property name");
    const uintptr_t handle = reinterpret_cast<uintptr_t>(set);
    if (handle == reinterpret_cast<uintptr_t>(TEE_PROPSET_TEE_IMPLEMENTATION)) {
        if (std::strcmp(name, "gpd.tee.deviceID") == 0) {
            // When deviceId gives no value, the property is reported as missing.
            auto id = deviceId();
            if (!id) return TEE_ERROR_ITEM_NOT_FOUND;
            out.kind = PropKind::Uuid;
            out.uuid = *id;
            return TEE_SUCCESS;
        }
        if (std::strcmp(name, "gpd.tee.description") == 0) {
            out.kind = PropKind::String;
            out.s = "tethra host TEE";
            return TEE_SUCCESS;
        }
        return TEE_ERROR_ITEM_NOT_FOUND;
    }
    if (handle == reinterpret_cast<uintptr_t>(TEE_PROPSET_CURRENT_TA)) {
        const teehost_ta_head* head = current().image().head;
        // gpd.ta.appID comes from the header's UUID before the table scan, so it needs no table
        // entry.
        if (std::strcmp(name, "gpd.ta.appID") == 0) {
            out.kind = PropKind::Uuid;
            out.uuid = head->uuid;
            return TEE_SUCCESS;
        }
        // The scan stops at the first entry whose name matches exactly, so a later entry with the
        // same name is never reached.
        for (size_t i = 0; i < head->numProps; ++i) {
            const user_ta_property& p = head->props[i];
            if (std::strcmp(p.name, name) != 0) continue;
            switch (p.type) {
                case USER_TA_PROP_TYPE_BOOL:
                    out.kind = PropKind::Bool;
                    out.b = *static_cast<const bool*>(p.value);
                    return TEE_SUCCESS;
                case USER_TA_PROP_TYPE_U32:
                    out.kind = PropKind::U32;
                    out.u = *static_cast<const uint32_t*>(p.value);
                    return TEE_SUCCESS;
                case USER_TA_PROP_TYPE_STRING:
                    out.kind = PropKind::String;
                    // The string is copied into out.s, so the caller's result does not point into
                    // the TA image.
                    out.s = static_cast<const char*>(p.value);
                    return TEE_SUCCESS;
                case USER_TA_PROP_TYPE_UUID:
                    out.kind = PropKind::Uuid;
                    out.uuid = *static_cast<const TEE_UUID*>(p.value);
                    return TEE_SUCCESS;
                default:
                    return TEE_ERROR_NOT_SUPPORTED;
            }
        }
        return TEE_ERROR_ITEM_NOT_FOUND;
    }
    // The client set holds no properties here, so every lookup in it reports not found.
    if (handle == reinterpret_cast<uintptr_t>(TEE_PROPSET_CURRENT_CLIENT))
        return TEE_ERROR_ITEM_NOT_FOUND;
    panic(function, "not a property set handle");
}

}  // namespace

extern "C" {

// Converts the found value to text: a bool as true or false, a U32 in decimal, and a UUID through
// uuidToString. The length passed in and out counts the terminating zero. For the value 42, a
// length of 2 gives TEE_ERROR_SHORT_BUFFER with the length set to 3, while a length of 3 or more
// copies three bytes and sets it to 3. A failed lookup returns before either buffer is touched.
TEE_Result TEE_GetPropertyAsString(TEE_PropSetHandle propsetOrEnumerator, const char* name,
                                   char* valueBuffer, size_t* valueBufferLen) {
    apiCall(__func__);
    std::string text;
    PropValue v;
    TEE_Result res = findProperty("TEE_GetPropertyAsString", propsetOrEnumerator, name, v);
    if (res != TEE_SUCCESS) return res;
    switch (v.kind) {
        case PropKind::Bool:
            text = v.b ? "true" : "false";
            break;
        case PropKind::U32:
            text = std::to_string(v.u);
            break;
        case PropKind::String:
            text = v.s;
            break;
        case PropKind::Uuid:
            text = uuidToString(v.uuid);
            break;
    }
    checkBuffer("TEE_GetPropertyAsString", valueBufferLen, sizeof *valueBufferLen);
    if (!valueBufferLen) panic("TEE_GetPropertyAsString", "null length");
    if (*valueBufferLen < text.size() + 1) {
        *valueBufferLen = text.size() + 1;
        return TEE_ERROR_SHORT_BUFFER;
    }
    // Only the bytes actually written, text.size() + 1, are checked, not the whole length the
    // caller gave.
    checkBuffer("TEE_GetPropertyAsString", valueBuffer, text.size() + 1);
    std::memcpy(valueBuffer, text.c_str(), text.size() + 1);
    *valueBufferLen = text.size() + 1;
    return TEE_SUCCESS;
}

TEE_Result TEE_GetPropertyAsBool(TEE_PropSetHandle propsetOrEnumerator, const char* name,
                                 bool* value) {
    apiCall(__func__);
    PropValue v;
    TEE_Result res = findProperty("TEE_GetPropertyAsBool", propsetOrEnumerator, name, v);
    if (res != TEE_SUCCESS) return res;
    // A property of another kind gives TEE_ERROR_BAD_FORMAT, with no conversion from string or
    // U32; the U32 and UUID getters below behave the same way.
    if (v.kind != PropKind::Bool) return TEE_ERROR_BAD_FORMAT;
    checkBuffer("TEE_GetPropertyAsBool", value, sizeof *value);
    if (!value) panic("TEE_GetPropertyAsBool", "null value");
    *value = v.b;
    return TEE_SUCCESS;
}

TEE_Result TEE_GetPropertyAsU32(TEE_PropSetHandle propsetOrEnumerator, const char* name,
                                uint32_t* value) {
    apiCall(__func__);
    PropValue v;
    TEE_Result res = findProperty("TEE_GetPropertyAsU32", propsetOrEnumerator, name, v);
    if (res != TEE_SUCCESS) return res;
    if (v.kind != PropKind::U32) return TEE_ERROR_BAD_FORMAT;
    checkBuffer("TEE_GetPropertyAsU32", value, sizeof *value);
    if (!value) panic("TEE_GetPropertyAsU32", "null value");
    *value = v.u;
    return TEE_SUCCESS;
}

TEE_Result TEE_GetPropertyAsUUID(TEE_PropSetHandle propsetOrEnumerator, const char* name,
                                 TEE_UUID* value) {
    apiCall(__func__);
    PropValue v;
    TEE_Result res = findProperty("TEE_GetPropertyAsUUID", propsetOrEnumerator, name, v);
    if (res != TEE_SUCCESS) return res;
    if (v.kind != PropKind::Uuid) return TEE_ERROR_BAD_FORMAT;
    checkBuffer("TEE_GetPropertyAsUUID", value, sizeof *value);
    if (!value) panic("TEE_GetPropertyAsUUID", "null value");
    *value = v.uuid;
    return TEE_SUCCESS;
}

// Fills the buffer with RAND_bytes in chunks of at most 1 << 30 bytes, because RAND_bytes takes an
// int length; a 3 GiB request takes three full chunks. A RAND_bytes failure panics the instance
// with TEE_ERROR_GENERIC rather than returning partial output.
void TEE_GenerateRandom(void* randomBuffer, size_t randomBufferLen) {
    apiCall(__func__);
    // Called only for its check that a TA is running, which aborts outside a TA even for a zero
    // length.
    current();
    checkBuffer("TEE_GenerateRandom", randomBuffer, randomBufferLen);
    auto* p = static_cast<unsigned char*>(randomBuffer);
    while (randomBufferLen > 0) {
        const int chunk = int(std::min<size_t>(randomBufferLen, 1u << 30));
        if (RAND_bytes(p, chunk) != 1)
            panic("TEE_GenerateRandom", "no randomness", TEE_ERROR_GENERIC);
        p += chunk;
        randomBufferLen -= size_t(chunk);
    }
}

}  // extern "C"

namespace {

// Builds the ParamBlock the target TA will see from the calling TA's TEE_Param array. A memref
// lying in client shared memory given to the caller is mapped through unchanged, so both TAs work
// on the same bytes. Any other memref is copied, with its output space starting zeroed. NONE slots
// never touch params, so a null array is accepted only when all four types are NONE.
void fromCallerParams(const char* function, uint32_t types, TEE_Param* params, ParamBlock& block) {
    for (int i = 0; i < TEE_NUM_PARAMS; ++i) {
        const uint32_t t = TEE_PARAM_TYPE_GET(types, i);
        if (t == TEE_PARAM_TYPE_NONE) continue;
        if (!params) panic(function, "parameter types given without parameters");
        if (isMemref(t)) {
            checkBuffer(function, params[i].memref.buffer, params[i].memref.size);
            if (inMappedParameter(params[i].memref.buffer, params[i].memref.size))
                mapIn(block[i], t, static_cast<uint8_t*>(params[i].memref.buffer),
                      params[i].memref.size);
            else
                copyIn(block[i], t, params[i].memref.buffer, params[i].memref.size,
                       OutputStart::Zeroed);
        } else if (isValue(t)) {
            // Value slots copy a and b whatever their direction; only returnsData later decides
            // whether they are written back.
            block[i].type = t;
            block[i].a = params[i].value.a;
            block[i].b = params[i].value.b;
        } else {
            panic(function, "unknown parameter type");
        }
    }
}

// Writes results back for each slot whose type returnsData accepts: values by copying a and b,
// memrefs through copyOut, which also updates memref.size.
void toCallerParams(const ParamBlock& block, TEE_Param* params) {
    for (int i = 0; i < TEE_NUM_PARAMS; ++i) {
        const ParamSlot& slot = block[i];
        if (!returnsData(slot.type)) continue;
        if (isValue(slot.type)) {
            params[i].value.a = slot.a;
            params[i].value.b = slot.b;
        } else {
            copyOut(slot, params[i].memref.buffer, &params[i].memref.size);
        }
    }
}

}  // namespace

extern "C" {

// Opens a session to the destination on behalf of the running TA, which the target sees as a
// client with login TEE_LOGIN_TRUSTED_APP and the caller's own UUID. On success the new Session is
// stored in the caller's instance and its handle returned.
TEE_Result TEE_OpenTASession(const TEE_UUID* destination, uint32_t cancellationRequestTimeout,
                             uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                             TEE_TASessionHandle* session, uint32_t* returnOrigin) {
    apiCall(__func__);
    // TEE_TIMEOUT_INFINITE or milliseconds; commands are never cancelled here.
    (void)cancellationRequestTimeout;
    const char* fn = "TEE_OpenTASession";
    Instance& caller = current();
    checkBuffer(fn, destination, sizeof *destination);
    checkBuffer(fn, session, sizeof *session);
    // *session is cleared before the open is attempted, so it reads TEE_HANDLE_NULL on every
    // failure that returns.
    if (!destination || !session) panic(fn, "null destination or session");
    *session = TEE_HANDLE_NULL;
    ParamBlock block;
    fromCallerParams(fn, paramTypes, params, block);
    TEE_Identity client{TEE_LOGIN_TRUSTED_APP, caller.uuid()};
    std::shared_ptr<Session> opened;
    uint32_t origin = TEE_ORIGIN_TEE;
    TEE_Result res = Session::open(*destination, client, paramTypes, block, &opened, &origin);
    // Parameters go back to the caller on success, and also on a failure the target TA reported
    // itself, such as a required buffer size, but not on a failure raised by the TEE.
    if (res == TEE_SUCCESS || origin == TEE_ORIGIN_TRUSTED_APP) toCallerParams(block, params);
    if (returnOrigin) *returnOrigin = origin;
    if (res == TEE_SUCCESS) *session = caller.addTaSession(std::move(opened));
    return res;
}

void TEE_CloseTASession(TEE_TASessionHandle session) {
    apiCall(__func__);
    // A null handle is a no-op; any other handle is removed from the instance before the session
    // is closed, and an unknown or already closed handle panics in takeTaSession.
    if (session == TEE_HANDLE_NULL) return;
    std::shared_ptr<Session> s = current().takeTaSession(session, "TEE_CloseTASession");
    s->close();
}

TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout,
                               uint32_t commandID, uint32_t paramTypes,
                               TEE_Param params[TEE_NUM_PARAMS], uint32_t* returnOrigin) {
    apiCall(__func__);
    (void)cancellationRequestTimeout;
    const char* fn = "TEE_InvokeTACommand";
    // Unlike TEE_CloseTASession, the handle is looked up without being removed, so the session
    // stays open across commands.
    std::shared_ptr<Session> s = current().taSession(session, fn);
    ParamBlock block;
    fromCallerParams(fn, paramTypes, params, block);
    uint32_t origin = TEE_ORIGIN_TEE;
    TEE_Result res = s->invoke(commandID, paramTypes, block, &origin);
    // origin starts as TEE_ORIGIN_TEE, so results are written back only when invoke reports that
    // the target TA itself produced the result.
    if (origin == TEE_ORIGIN_TRUSTED_APP) toCallerParams(block, params);
    if (returnOrigin) *returnOrigin = origin;
    return res;
}

}  // extern "C"
