// The TEE Client API: normal-world programs open sessions with TAs by UUID and invoke
// commands with values, temporary memory references and references into registered or
// allocated shared memory, as libteec passes them to OP-TEE.  A reference into shared
// memory is mapped: the TA works in the client's bytes themselves (from the parent's
// buffer plus the offset, for the reference's size), so its writes land at once, even when
// the command fails, and the client's writes during the call reach it.  A temporary
// reference is a copy: the client's bytes go in whatever its direction, and after the
// call, whatever the result, as many bytes as the TA reports come back when that is no
// more than the client gave.  Either way the size the TA reports comes back in the
// reference's size.
#include <tee_client_api.h>
#include <tee_host.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "HostSettings.h"
#include "ObjectStore.h"
#include "Objects.h"
#include "ParamCopy.h"
#include "Runtime.h"

struct teehost_client_session;

struct teehost_client_context {
    std::mutex mutex;
    std::set<TEEC_Session*> sessions;
};

struct teehost_client_session {
    teehost_client_context* context;
    std::shared_ptr<teehost::Session> session;
};

using namespace teehost;

namespace {

TEE_UUID toTeeUuid(const TEEC_UUID& u) {
    TEE_UUID out;
    static_assert(sizeof out == sizeof u, "TEE_UUID and TEEC_UUID share one layout");
    std::memcpy(&out, &u, sizeof out);
    return out;
}

// Where a memref's results go back to: the client's bytes and its size field.
struct ClientRef {
    void* buffer = nullptr;
    size_t* size = nullptr;
};
using ClientRefs = std::array<ClientRef, 4>;

// Marks shared memory as registered; zero-filled or released memory is not.
constexpr uint32_t kRegistered = 0x53484d52;

bool isRegisteredRef(uint32_t t) {
    return t >= TEEC_MEMREF_WHOLE && t <= TEEC_MEMREF_PARTIAL_INOUT;
}

// A registered reference as the TA sees it: the part of the parent it covers, in the
// direction its type (or, for a whole reference, the parent's flags) gives.
TEEC_Result resolveRegistered(uint32_t t, TEEC_RegisteredMemoryReference& ref, uint32_t* teeType,
                              uint8_t** buffer, size_t* size) {
    const TEEC_SharedMemory* parent = ref.parent;
    if (!parent || parent->imp.registered != kRegistered) return TEEC_ERROR_BAD_PARAMETERS;
    uint32_t needs = 0;
    if (t == TEEC_MEMREF_WHOLE) {
        needs = parent->flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT);
        *buffer = static_cast<uint8_t*>(parent->buffer);
        *size = parent->size;
    } else {
        needs = t == TEEC_MEMREF_PARTIAL_INPUT    ? TEEC_MEM_INPUT
                : t == TEEC_MEMREF_PARTIAL_OUTPUT ? TEEC_MEM_OUTPUT
                                                  : TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
        if ((parent->flags & needs) != needs) return TEEC_ERROR_BAD_PARAMETERS;
        if (ref.offset > parent->size || ref.size > parent->size - ref.offset)
            return TEEC_ERROR_BAD_PARAMETERS;
        *buffer = parent->buffer ? static_cast<uint8_t*>(parent->buffer) + ref.offset : nullptr;
        *size = ref.size;
    }
    switch (needs) {
        case TEEC_MEM_INPUT:
            *teeType = TEE_PARAM_TYPE_MEMREF_INPUT;
            break;
        case TEEC_MEM_OUTPUT:
            *teeType = TEE_PARAM_TYPE_MEMREF_OUTPUT;
            break;
        case TEEC_MEM_INPUT | TEEC_MEM_OUTPUT:
            *teeType = TEE_PARAM_TYPE_MEMREF_INOUT;
            break;
        default:
            return TEEC_ERROR_BAD_PARAMETERS;  // a whole reference to memory with no direction
    }
    return TEEC_SUCCESS;
}

TEEC_Result fromOperation(TEEC_Operation* operation, uint32_t* types, ParamBlock& block,
                          ClientRefs& refs) {
    *types = 0;
    const uint32_t clientTypes = operation ? operation->paramTypes : 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t t = TEEC_PARAM_TYPE_GET(clientTypes, i);
        uint32_t teeType = t;
        if (t == TEEC_NONE) continue;
        TEEC_Parameter& p = operation->params[i];
        if (isValue(t)) {
            block[i].type = t;
            block[i].a = t == TEEC_VALUE_OUTPUT ? 0 : p.value.a;
            block[i].b = t == TEEC_VALUE_OUTPUT ? 0 : p.value.b;
        } else if (isMemref(t)) {
            if (!p.tmpref.buffer && p.tmpref.size) return TEEC_ERROR_BAD_PARAMETERS;
            copyIn(block[i], t, p.tmpref.buffer, p.tmpref.size, OutputStart::ClientBytes);
            refs[i] = {p.tmpref.buffer, &p.tmpref.size};
        } else if (isRegisteredRef(t)) {
            uint8_t* buffer = nullptr;
            size_t size = 0;
            TEEC_Result res = resolveRegistered(t, p.memref, &teeType, &buffer, &size);
            if (res != TEEC_SUCCESS) return res;
            if (!buffer && size) return TEEC_ERROR_BAD_PARAMETERS;
            mapIn(block[i], teeType, buffer, size);
            refs[i] = {buffer, &p.memref.size};
        } else {
            return TEEC_ERROR_BAD_PARAMETERS;
        }
        *types |= teeType << (i * 4);
    }
    return TEEC_SUCCESS;
}

// Once the call has reached the TEE, whatever its result, libteec hands back every memory
// reference as the TEE left it: after a panic that is the size the client gave and what
// the TA had written by then.  Values come back only from a TA that returned.
void toOperation(const ParamBlock& block, const ClientRefs& refs, bool taReturned,
                 TEEC_Operation* operation) {
    for (int i = 0; i < 4; ++i) {
        const ParamSlot& slot = block[i];
        if (!returnsData(slot.type)) continue;
        TEEC_Parameter& p = operation->params[i];
        if (!isValue(slot.type)) {
            copyOut(slot, refs[i].buffer, refs[i].size);
        } else if (taReturned) {
            p.value.a = slot.a;
            p.value.b = slot.b;
        }
    }
}

void setOrigin(uint32_t* returnOrigin, uint32_t origin) {
    if (returnOrigin) *returnOrigin = origin;
}

}  // namespace

extern "C" {

TEEC_Result TEEC_InitializeContext(const char* name, TEEC_Context* context) {
    (void)name;  // one TEE on the host
    if (!context) return TEEC_ERROR_BAD_PARAMETERS;
    context->imp = new teehost_client_context;
    return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context* context) {
    if (!context || !context->imp) return;
    std::set<TEEC_Session*> left;
    {
        std::lock_guard<std::mutex> lock(context->imp->mutex);
        left = context->imp->sessions;
    }
    for (TEEC_Session* s : left) TEEC_CloseSession(s);
    delete context->imp;
    context->imp = nullptr;
}

}  // extern "C"

namespace {

TEEC_Result openSession(TEEC_Context* context, TEEC_Session* session, const TEEC_UUID* destination,
                        uint32_t connectionMethod, const void* connectionData,
                        TEEC_Operation* operation, uint32_t* returnOrigin) {
    (void)connectionData;
    setOrigin(returnOrigin, TEEC_ORIGIN_API);
    if (!context || !context->imp || !session || !destination) return TEEC_ERROR_BAD_PARAMETERS;
    session->imp = nullptr;
    ParamBlock block;
    ClientRefs refs;
    uint32_t types = 0;
    TEEC_Result res = fromOperation(operation, &types, block, refs);
    if (res != TEEC_SUCCESS) return res;
    if (operation) operation->started = 1;
    TEE_Identity client{connectionMethod, {}};
    std::shared_ptr<Session> opened;
    uint32_t origin = TEEC_ORIGIN_TEE;
    res = Session::open(toTeeUuid(*destination), client, types, block, &opened, &origin);
    setOrigin(returnOrigin, origin);
    if (operation) toOperation(block, refs, origin == TEEC_ORIGIN_TRUSTED_APP, operation);
    if (res != TEEC_SUCCESS) return res;
    session->imp = new teehost_client_session{context->imp, std::move(opened)};
    std::lock_guard<std::mutex> lock(context->imp->mutex);
    context->imp->sessions.insert(session);
    return TEEC_SUCCESS;
}

TEEC_Result invokeCommand(TEEC_Session* session, uint32_t commandID, TEEC_Operation* operation,
                          uint32_t* returnOrigin) {
    setOrigin(returnOrigin, TEEC_ORIGIN_API);
    if (!session || !session->imp) return TEEC_ERROR_BAD_PARAMETERS;
    ParamBlock block;
    ClientRefs refs;
    uint32_t types = 0;
    TEEC_Result res = fromOperation(operation, &types, block, refs);
    if (res != TEEC_SUCCESS) return res;
    if (operation) {
        operation->started = 1;
        operation->session = session;
    }
    uint32_t origin = TEEC_ORIGIN_TEE;
    res = session->imp->session->invoke(commandID, types, block, &origin);
    setOrigin(returnOrigin, origin);
    if (operation) toOperation(block, refs, origin == TEEC_ORIGIN_TRUSTED_APP, operation);
    return res;
}

}  // namespace

extern "C" {

// Copies of large parameters may fail; that is an error result, never an exception.
TEEC_Result TEEC_OpenSession(TEEC_Context* context, TEEC_Session* session,
                             const TEEC_UUID* destination, uint32_t connectionMethod,
                             const void* connectionData, TEEC_Operation* operation,
                             uint32_t* returnOrigin) {
    try {
        return openSession(context, session, destination, connectionMethod, connectionData,
                           operation, returnOrigin);
    } catch (const std::bad_alloc&) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
}

void TEEC_CloseSession(TEEC_Session* session) {
    if (!session || !session->imp) return;
    teehost_client_session* imp = session->imp;
    {
        std::lock_guard<std::mutex> lock(imp->context->mutex);
        imp->context->sessions.erase(session);
    }
    imp->session->close();
    delete imp;
    session->imp = nullptr;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session* session, uint32_t commandID, TEEC_Operation* operation,
                               uint32_t* returnOrigin) {
    try {
        return invokeCommand(session, commandID, operation, returnOrigin);
    } catch (const std::bad_alloc&) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
}

TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context* context, TEEC_SharedMemory* sharedMem) {
    if (!context || !context->imp || !sharedMem) return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->flags & ~uint32_t(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT))
        return TEEC_ERROR_BAD_PARAMETERS;
    if (!sharedMem->buffer && sharedMem->size) return TEEC_ERROR_BAD_PARAMETERS;
    sharedMem->imp.allocated = nullptr;
    sharedMem->imp.registered = kRegistered;
    return TEEC_SUCCESS;
}

TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context* context, TEEC_SharedMemory* sharedMem) {
    if (!context || !context->imp || !sharedMem) return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->flags & ~uint32_t(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT))
        return TEEC_ERROR_BAD_PARAMETERS;
    // One byte at least, so that an empty allocation still has a buffer of its own.
    void* buffer = std::malloc(sharedMem->size ? sharedMem->size : 1);
    if (!buffer) {
        sharedMem->buffer = nullptr;
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
    sharedMem->buffer = buffer;
    sharedMem->imp.allocated = buffer;
    sharedMem->imp.registered = kRegistered;
    return TEEC_SUCCESS;
}

// The client's own buffer stays as it was; an allocated one is freed and forgotten.
void TEEC_ReleaseSharedMemory(TEEC_SharedMemory* sharedMem) {
    if (!sharedMem || sharedMem->imp.registered != kRegistered) return;
    if (sharedMem->imp.allocated) {
        std::free(sharedMem->imp.allocated);
        sharedMem->buffer = nullptr;
        sharedMem->size = 0;
    }
    sharedMem->imp.allocated = nullptr;
    sharedMem->imp.registered = 0;
}

void TEEC_RequestCancellation(TEEC_Operation* operation) {
    (void)operation;  // commands run to completion on the host
}

static size_t copyText(const std::string& text, char* buffer, size_t size) {
    if (size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

size_t teehost_ta_path(const TEEC_UUID* ta, char* buffer, size_t size) {
    return copyText(taDirectory() + "/" + uuidToString(toTeeUuid(*ta)) + ".ta", buffer, size);
}

size_t teehost_storage_root(char* buffer, size_t size) {
    return copyText(storageRoot(), buffer, size);
}

uint64_t teehost_panic_count(void) { return g_panicCount.load(); }

uint64_t teehost_leak_count(void) { return g_leakCount.load(); }

TEEC_Result teehost_read_public_attribute(const TEEC_UUID* ta, const void* objectID,
                                          size_t objectIDLen, uint32_t attributeID, void* buffer,
                                          size_t* size) {
    if (!ta || !size || (!objectID && objectIDLen) || !(attributeID & TEE_ATTR_FLAG_PUBLIC))
        return TEEC_ERROR_BAD_PARAMETERS;
    std::unique_ptr<Object> o;
    TEE_Result res = openStoredObject(toTeeUuid(*ta), objectID, objectIDLen,
                                      TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ, o);
    if (res != TEE_SUCCESS) return res;
    auto it = o->refAttrs.find(attributeID);
    if (it == o->refAttrs.end()) return TEEC_ERROR_ITEM_NOT_FOUND;
    if (*size < it->second.size() || !buffer) {
        *size = it->second.size();
        return TEEC_ERROR_SHORT_BUFFER;
    }
    std::memcpy(buffer, it->second.data(), it->second.size());
    *size = it->second.size();
    return TEEC_SUCCESS;
}

TEEC_Result teehost_read_object_usage(const TEEC_UUID* ta, const void* objectID, size_t objectIDLen,
                                      uint32_t* usage) {
    if (!ta || !usage || (!objectID && objectIDLen)) return TEEC_ERROR_BAD_PARAMETERS;
    std::unique_ptr<Object> o;
    TEE_Result res = openStoredObject(toTeeUuid(*ta), objectID, objectIDLen,
                                      TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ, o);
    if (res == TEE_SUCCESS) *usage = o->usage;
    return res;
}

TEEC_Result teehost_ta_header(const TEEC_UUID* ta, teehost_ta_info* info) {
    if (!ta || !info) return TEEC_ERROR_BAD_PARAMETERS;
    const TaImage* image = nullptr;
    TEE_Result res = loadTaImage(toTeeUuid(*ta), &image);
    if (res != TEE_SUCCESS) return res;
    info->flags = image->head->flags;
    info->stackSize = image->head->stackSize;
    info->dataSize = image->head->dataSize;
    return TEEC_SUCCESS;
}

TEEC_Result teehost_ta_property(const TEEC_UUID* ta, const char* name, char* buffer, size_t size) {
    if (!ta || !name || !buffer || !size) return TEEC_ERROR_BAD_PARAMETERS;
    const TaImage* image = nullptr;
    TEE_Result res = loadTaImage(toTeeUuid(*ta), &image);
    if (res != TEE_SUCCESS) return res;
    for (size_t i = 0; i < image->head->numProps; ++i) {
        const user_ta_property& p = image->head->props[i];
        if (std::strcmp(p.name, name) != 0) continue;
        std::string text;
        switch (p.type) {
            case USER_TA_PROP_TYPE_BOOL:
                text = *static_cast<const bool*>(p.value) ? "true" : "false";
                break;
            case USER_TA_PROP_TYPE_U32:
                text = std::to_string(*static_cast<const uint32_t*>(p.value));
                break;
            case USER_TA_PROP_TYPE_STRING:
                text = static_cast<const char*>(p.value);
                break;
            default:
                return TEEC_ERROR_NOT_SUPPORTED;
        }
        if (text.size() + 1 > size) return TEEC_ERROR_SHORT_BUFFER;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return TEEC_SUCCESS;
    }
    return TEEC_ERROR_ITEM_NOT_FOUND;
}

}  // extern "C"
