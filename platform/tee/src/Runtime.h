// The core of the host TEE: loaded TA images, TA instances with the resources they hold,
// sessions, parameter passing and panics.
//
// A TA runs in the caller's process.  Each entry-point call runs inside an Invocation on
// the calling thread; the TEE_* functions find their instance through it.  A panic (from
// TEE_Panic or from misuse caught by the API) is thrown as PanicSignal, unwinds through
// the TA's C frames (built with -fexceptions) and is caught at the entry-point call; the
// instance is then torn down and every resource it held released, as a device's TEE
// would, and its sessions report TEE_ERROR_TARGET_DEAD.
#pragma once

#include <tee_internal_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "teehost_ta_head.h"

namespace teehost {

struct PanicSignal {
    TEE_Result code;
};

// Reports the misuse on stderr and ends the current TA instance.
[[noreturn]] void panic(const char* function, const char* reason,
                        TEE_Result code = TEE_ERROR_BAD_PARAMETERS);

struct Object;
struct Operation;
class Session;

struct TaImage {
    std::string path;
    const teehost_ta_head* head = nullptr;
};

// Finds and loads the TA with this UUID from the TA folder; TEE_SUCCESS or the error.
TEE_Result loadTaImage(const TEE_UUID& uuid, const TaImage** image);

class Instance {
public:
    explicit Instance(const TaImage& image) : m_image(image) {}
    ~Instance();

    const TaImage& image() const { return m_image; }
    const TEE_UUID& uuid() const { return m_image.head->uuid; }
    std::string name() const;

    // Serialises entry-point calls: a TA instance runs one call at a time. It also guards
    // sessionCount; the dead flag is written under it and may be read without it.
    std::mutex& callMutex() { return m_callMutex; }
    bool dead() const { return m_dead; }
    void markDead() { m_dead = true; }
    int sessionCount = 0;

    // TEE_Malloc heap, limited to the TA's data size.
    void* allocate(size_t size, bool zero);
    void* reallocate(void* buffer, size_t size);
    void release(void* buffer);
    // Transient objects and operations take their estimated size (Object::heapCharge,
    // Operation::heapCharge) from the same budget; false when it would run past it.
    bool charge(size_t bytes);

    // Handles are numbers that are never reused, so a stale handle is always caught.
    TEE_ObjectHandle addObject(std::unique_ptr<Object> object);
    Object* object(TEE_ObjectHandle handle, const char* function);
    Object* objectOrNull(TEE_ObjectHandle handle);
    std::unique_ptr<Object> takeObject(TEE_ObjectHandle handle, const char* function);

    TEE_OperationHandle addOperation(std::unique_ptr<Operation> operation);
    Operation* operation(TEE_OperationHandle handle, const char* function);
    std::unique_ptr<Operation> takeOperation(TEE_OperationHandle handle, const char* function);

    TEE_TASessionHandle addTaSession(std::shared_ptr<Session> session);
    std::shared_ptr<Session> taSession(TEE_TASessionHandle handle, const char* function);
    std::shared_ptr<Session> takeTaSession(TEE_TASessionHandle handle, const char* function);

    // The heap block holding p, if any: [start, start + size).
    bool heapBlockOf(const void* p, const uint8_t** start, size_t* size) const;

    // Resources still held; released and counted when the instance ends.
    size_t heldResources() const;
    void releaseAll();

private:
    const TaImage& m_image;
    std::mutex m_callMutex;
    std::atomic<bool> m_dead{false};
    std::map<uintptr_t, size_t> m_heap;
    size_t m_heapUsed = 0;
    std::map<uintptr_t, std::unique_ptr<Object>> m_objects;
    std::map<uintptr_t, std::unique_ptr<Operation>> m_operations;
    std::map<uintptr_t, std::shared_ptr<Session>> m_taSessions;
};

// One parameter as the TEE passes it: values, or a buffer of exactly the reference's
// size: a private copy of the caller's bytes, or the client's shared memory itself
// (mapped), which the TA then reads and writes in place.
struct ParamSlot {
    uint32_t type = TEE_PARAM_TYPE_NONE;
    uint32_t a = 0, b = 0;
    bool hasBuffer = false;
    std::vector<uint8_t> bytes;
    uint8_t* mapped = nullptr;
    size_t mappedSize = 0;
    size_t size = 0;  // size reported back by the TA

    uint8_t* buffer() { return mapped ? mapped : bytes.data(); }
    size_t bufferSize() const { return mapped ? mappedSize : bytes.size(); }
};
using ParamBlock = std::array<ParamSlot, 4>;

// Checks a buffer the TA hands to the API: it must not run past the end of the heap
// block or parameter it starts in.  Panics otherwise.
void checkBuffer(const char* function, const void* buffer, size_t length);

// True when [buffer, buffer + length) lies in client shared memory that the running TA
// was given (a mapped parameter): OP-TEE hands such memory on to another TA as it is,
// where it copies the TA's own memory.
bool inMappedParameter(const void* buffer, size_t length);

// The instance of the TA whose code is running on this thread; aborts outside a TA.
Instance& current();

// Called first thing by every Internal API function with its name: runs the test hook
// set for it (teehost_set_api_hook), if any.
void apiCall(const char* function);

class Session : public std::enable_shared_from_this<Session> {
public:
    static TEE_Result open(const TEE_UUID& uuid, const TEE_Identity& client, uint32_t paramTypes,
                           ParamBlock& params, std::shared_ptr<Session>* session, uint32_t* origin);
    TEE_Result invoke(uint32_t command, uint32_t paramTypes, ParamBlock& params, uint32_t* origin);
    void close();
    ~Session();

    const TEE_Identity& client() const { return m_client; }
    Instance& instance() { return *m_instance; }

private:
    std::shared_ptr<Instance> m_instance;
    TEE_Identity m_client{};
    void* m_context = nullptr;
    bool m_open = false;
};

extern std::atomic<uint64_t> g_panicCount;
extern std::atomic<uint64_t> g_leakCount;

}  // namespace teehost
