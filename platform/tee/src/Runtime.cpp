/*
 * Runs trusted applications (TAs) inside the host process. A TA image is loaded as a shared
 * library and checked against the UUID it was asked for. Each instance keeps its own heap budget
 * and tables of handles, and its entry points run through runEntryPoint. That function pushes a
 * per-thread frame, so that Internal API calls can find the calling instance and the buffers that
 * instance was given. Session::open finds or creates an instance, and invoke and close then
 * serialize on the instance's call mutex. Any call mutex is always taken before the registry
 * mutex, and a panic or failure inside an entry point kills the instance.
 */
#include "Runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <tee_host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "HostSettings.h"
#include "Objects.h"

namespace teehost {

// Counts every panic() call. g_leakCount adds up the resources still held by instances that
// Session::close ended cleanly.
std::atomic<uint64_t> g_panicCount{0};
std::atomic<uint64_t> g_leakCount{0};

namespace {

// One counter hands out object, operation and TA-session handles for all instances, starting at 1,
// so no handle is 0. The tables are per instance, so a handle from another instance is not found
// there and causes a panic.
std::atomic<uintptr_t> g_nextHandle{1};

// One frame per entry-point call running on this thread (TA-to-TA calls nest).
struct Invocation {
    Instance* instance;
    // Null for entry points that take no parameters (create, close session, destroy).
    ParamBlock* params;
};
// A fixed array rather than a vector: a trivially destructible thread_local is never torn
// down, so a client that closes its session from a static destructor (after the main
// thread's thread_local objects are gone) still finds it usable.
class InvocationStack {
public:
    void push_back(const Invocation& invocation) {
        // Aborts rather than grow the array; there is no other store to fall back on.
        if (m_depth == kMaxDepth) {
            std::fprintf(stderr, "teehost: TA-to-TA calls nested more than %d deep\n", kMaxDepth);
            std::abort();
        }
        m_frames[m_depth++] = invocation;
    }
    // Has no empty check; it is only paired with a push through InvocationScope.
    void pop_back() { --m_depth; }
    bool empty() const { return m_depth == 0; }
    // Callers check empty() first; on an empty stack this would read before the array.
    const Invocation& back() const { return m_frames[m_depth - 1]; }
    const Invocation* begin() const { return m_frames; }
    const Invocation* end() const { return m_frames + m_depth; }

private:
    static constexpr int kMaxDepth = 64;
    Invocation m_frames[kMaxDepth];
    // Has no initializer. A thread_local object with a trivial constructor is zero-initialized, so
    // each thread starts at depth 0.
    int m_depth;
};
static_assert(std::is_trivially_destructible<InvocationStack>::value,
              "the invocation stack must outlive the thread's other objects");
thread_local InvocationStack t_invocations;

struct InvocationScope {
    // The frame is popped on every exit from the scope, including when call() throws.
    InvocationScope(Instance& instance, ParamBlock* params) {
        t_invocations.push_back({&instance, params});
    }
    ~InvocationScope() { t_invocations.pop_back(); }
};

// Scans every frame, not just the innermost, so a chain such as A calls B calls A is caught. This
// thread already holds A's call mutex, and a std::mutex cannot be locked again by the thread that
// holds it.
bool runningOnThisThread(const Instance& instance) {
    for (const Invocation& inv : t_invocations)
        if (inv.instance == &instance) return true;
    return false;
}

void toTeeParams(ParamBlock& block, TEE_Param out[TEE_NUM_PARAMS]) {
    for (int i = 0; i < TEE_NUM_PARAMS; ++i) {
        ParamSlot& slot = block[i];
        // Zeroing first means output-only values and NONE slots reach the TA as 0.
        std::memset(&out[i], 0, sizeof out[i]);
        switch (slot.type) {
            case TEE_PARAM_TYPE_VALUE_INPUT:
            case TEE_PARAM_TYPE_VALUE_INOUT:
                out[i].value.a = slot.a;
                out[i].value.b = slot.b;
                break;
            case TEE_PARAM_TYPE_MEMREF_INPUT:
            case TEE_PARAM_TYPE_MEMREF_OUTPUT:
            case TEE_PARAM_TYPE_MEMREF_INOUT:
                out[i].memref.buffer = slot.hasBuffer ? slot.buffer() : nullptr;
                // The size is passed even when there is no buffer, so the TA can report how much
                // it would need.
                out[i].memref.size = slot.bufferSize();
                break;
            default:
                break;
        }
    }
}

// Only output directions come back. For memrefs only the size is read, because the TA wrote its
// bytes through the pointer toTeeParams handed out. A size larger than the buffer is kept as is,
// so the caller learns the size that was needed.
void fromTeeParams(const TEE_Param in[TEE_NUM_PARAMS], ParamBlock& block) {
    for (int i = 0; i < TEE_NUM_PARAMS; ++i) {
        ParamSlot& slot = block[i];
        switch (slot.type) {
            case TEE_PARAM_TYPE_VALUE_OUTPUT:
            case TEE_PARAM_TYPE_VALUE_INOUT:
                slot.a = in[i].value.a;
                slot.b = in[i].value.b;
                break;
            case TEE_PARAM_TYPE_MEMREF_OUTPUT:
            case TEE_PARAM_TYPE_MEMREF_INOUT:
                slot.size = in[i].memref.size;
                break;
            default:
                break;
        }
    }
}

// Runs one entry point of the instance; a panic kills the instance.
template <typename Call>
bool runEntryPoint(Instance& instance, ParamBlock* params, Call call) {
    // Pushed before the call, so current() inside the TA resolves to this instance.
    InvocationScope scope(instance, params);
    try {
        call();
        return true;
    } catch (const PanicSignal&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "teehost: TA %s: host TEE failure: %s\n", instance.name().c_str(),
                     e.what());
    }
    // Marked dead before releasing, so any later invoke or close sees TARGET_DEAD instead of
    // running the TA again. releaseAll also closes the sessions this TA had opened to other TAs.
    instance.markDead();
    instance.releaseAll();
    return false;
}

// How often an open looks again for a single-instance TA whose instance ended under it.
constexpr int kMaxOpenAttempts = 100;

// Guards g_images, g_singleInstances and g_keptAlive. It is always taken after a call mutex, never
// before one.
std::mutex g_registryMutex;
// Loaded images by path (never unloaded); live single-instance TAs by UUID text.
std::map<std::string, std::unique_ptr<TaImage>> g_images;
// Weak pointers do not keep an instance alive. Entries that have expired or are dead are replaced
// by the next open.
std::map<std::string, std::weak_ptr<Instance>> g_singleInstances;
// Holds strong references to single-instance keep-alive TAs, which close never destroys. Nothing
// in this file erases them.
std::map<std::string, std::shared_ptr<Instance>> g_keptAlive;

// Called once an instance's destroy entry point has run: takes a single-instance TA's
// instance out of the registry. Whoever then opens a session of the TA creates the next
// instance after this, through the registry mutex, and so after that destroy entry point
// (the TA's globals are shared by its instances here).
void retire(Instance& instance) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_singleInstances.find(uuidToString(instance.uuid()));
    if (it == g_singleInstances.end()) return;
    const std::shared_ptr<Instance> registered = it->second.lock();
    // Erases only an expired entry or this very instance. Example: once this instance is marked
    // dead, an open on another thread may already have registered a fresh instance under the same
    // UUID, and that entry must stay.
    if (!registered || registered.get() == &instance) g_singleInstances.erase(it);
}

// Test hooks by Internal API function name.  The flag spares every API call the lock
// while no hook is set; a hook runs without the lock, so it may call into the TEE itself.
std::atomic<bool> g_hooksSet{false};
std::mutex g_hookMutex;
std::map<std::string, std::pair<teehost_api_hook, void*>> g_hooks;

}  // namespace

void apiCall(const char* function) {
    // The acquire load pairs with the store in teehost_set_api_hook. With no hooks set, this is
    // the whole cost of an API call.
    if (!g_hooksSet.load(std::memory_order_acquire)) return;
    std::pair<teehost_api_hook, void*> hook{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        auto it = g_hooks.find(function);
        if (it != g_hooks.end()) hook = it->second;
    }
    // The hook is copied out and called after the lock is dropped. It can therefore set or clear
    // hooks, or call the API, without blocking on g_hookMutex.
    if (hook.first) hook.first(hook.second);
}

void panic(const char* function, const char* reason, TEE_Result code) {
    // Shows "?" when no entry point is running on this thread.
    std::string who = t_invocations.empty() ? "?" : t_invocations.back().instance->name();
    std::fprintf(stderr, "teehost: TA %s panicked in %s: %s (0x%08x)\n", who.c_str(), function,
                 reason, unsigned(code));
    g_panicCount++;
    // Never returns. The throw unwinds the TA's call back to runEntryPoint's catch.
    throw PanicSignal{code};
}

Instance& current() {
    // Aborts rather than throws, since no runEntryPoint is on the stack to catch.
    if (t_invocations.empty()) {
        std::fprintf(stderr, "teehost: a TEE Internal API function was called outside a TA\n");
        std::abort();
    }
    return *t_invocations.back().instance;
}

bool inMappedParameter(const void* buffer, size_t length) {
    // Looks only at the innermost invocation's parameters.
    if (t_invocations.empty() || !t_invocations.back().params || !buffer) return false;
    const auto p = reinterpret_cast<uintptr_t>(buffer);
    for (const ParamSlot& slot : *t_invocations.back().params) {
        if (!slot.mapped) continue;
        const auto start = reinterpret_cast<uintptr_t>(slot.mapped);
        // Written so that no sum can overflow. Example: with 16 mapped bytes at 0x1000, buffer
        // 0x100C of length 4 gives offset 12 and 4 <= 4, so it is inside. Length 5 is not. A
        // zero-length buffer at offset 16 counts as inside.
        if (p >= start && p - start <= slot.mappedSize && length <= slot.mappedSize - (p - start))
            return true;
    }
    return false;
}

void checkBuffer(const char* function, const void* buffer, size_t length) {
    // Called only for its abort when no TA is running.
    current();  // only TAs hand buffers to the API
    // A zero length is accepted even with a null pointer.
    if (length == 0) return;
    if (!buffer) panic(function, "null buffer with a non-zero length");
    const auto p = reinterpret_cast<uintptr_t>(buffer);
    // The unsigned sum wraps below p exactly when the range crosses the top of the address space.
    if (p + length < p) panic(function, "buffer wraps around the address space");
    const Invocation& inv = t_invocations.back();
    const uint8_t* start = nullptr;
    size_t size = 0;
    // Searches heap blocks first, then the innermost invocation's parameter buffers. Only the
    // start address decides which region matches.
    bool found = inv.instance->heapBlockOf(buffer, &start, &size);
    if (!found && inv.params) {
        for (ParamSlot& slot : *inv.params) {
            if (!slot.hasBuffer) continue;
            const auto s = reinterpret_cast<uintptr_t>(slot.buffer());
            if (p >= s && p < s + slot.bufferSize()) {
                start = slot.buffer();
                size = slot.bufferSize();
                found = true;
                break;
            }
        }
    }
    // Example: a 32-byte block at s and a buffer at s+24 of length 16 end at s+40, past s+32, so
    // the TA panics. A buffer found in neither place is checked only for null and wrap.
    if (found && p + length > reinterpret_cast<uintptr_t>(start) + size)
        panic(function, "buffer runs past the end of the memory the TA was given",
              TEE_ERROR_ACCESS_DENIED);
}

// ---- TA images ----

TEE_Result loadTaImage(const TEE_UUID& uuid, const TaImage** image) {
    // Each TA is looked up as "<uuid>.ta" in taDirectory().
    const std::string path = taDirectory() + "/" + uuidToString(uuid) + ".ta";
    // The lock is held across dlopen, so two opens cannot load the same path twice.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_images.find(path);
    if (it != g_images.end()) {
        *image = it->second.get();
        return TEE_SUCCESS;
    }
    struct stat st;
    // A missing file gives ITEM_NOT_FOUND; a file that is present but unusable gives BAD_FORMAT.
    if (stat(path.c_str(), &st) != 0) return TEE_ERROR_ITEM_NOT_FOUND;
    // RTLD_NOW makes unresolved symbols fail here instead of later inside the TA. RTLD_LOCAL keeps
    // each TA's symbols out of the global namespace.
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        std::fprintf(stderr, "teehost: cannot load TA %s: %s\n", path.c_str(), dlerror());
        return TEE_ERROR_BAD_FORMAT;
    }
    auto* head = static_cast<const teehost_ta_head*>(dlsym(dl, TEEHOST_TA_HEAD_SYMBOL));
    // The embedded UUID must match the one requested, so a library renamed to another TA's UUID is
    // rejected.
    if (!head || head->magic != TEEHOST_TA_HEAD_MAGIC ||
        std::memcmp(&head->uuid, &uuid, sizeof uuid) != 0) {
        std::fprintf(stderr, "teehost: %s is not the TA it is named after\n", path.c_str());
        dlclose(dl);
        return TEE_ERROR_BAD_FORMAT;
    }
    auto loaded = std::make_unique<TaImage>();
    loaded->path = path;
    // The head points into the library. It stays valid because the handle is never closed once
    // loaded.
    loaded->head = head;
    *image = loaded.get();
    // unique_ptr keeps the TaImage address stable while the map grows, so pointers handed out stay
    // valid.
    g_images.emplace(path, std::move(loaded));
    return TEE_SUCCESS;
}

// ---- Instance ----

Instance::~Instance() { releaseAll(); }

std::string Instance::name() const { return uuidToString(uuid()); }

bool Instance::charge(size_t bytes) {
    // Clamping keeps the remaining budget at 0, instead of wrapping, if the heap use ever exceeds
    // dataSize. Example: dataSize 4096 and used 4000 leave 96, so charge(100) fails.
    if (bytes > m_image.head->dataSize - std::min<size_t>(m_heapUsed, m_image.head->dataSize))
        return false;
    m_heapUsed += bytes;
    return true;
}

void* Instance::allocate(size_t size, bool zero) {
    if (size > m_image.head->dataSize - std::min<size_t>(m_heapUsed, m_image.head->dataSize))
        return nullptr;
    // A request of size 0 still gets a real 1-byte block, but it is recorded and charged as 0. The
    // memory is zero-filled unless the caller asked for no fill.
    void* p = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (!p) return nullptr;
    // m_heap is ordered by address, which heapBlockOf depends on.
    m_heap.emplace(reinterpret_cast<uintptr_t>(p), size);
    m_heapUsed += size;
    return p;
}

void* Instance::reallocate(void* buffer, size_t size) {
    if (!buffer) return allocate(size, false);
    auto it = m_heap.find(reinterpret_cast<uintptr_t>(buffer));
    if (it == m_heap.end()) panic("TEE_Realloc", "pointer was not allocated by TEE_Malloc");
    const size_t old = it->second;
    // Only growth is charged; shrinking is always allowed. Example: going from 100 to 150 bytes
    // needs 50 bytes free.
    if (size > old && size - old > m_image.head->dataSize - m_heapUsed) return nullptr;
    void* p = std::realloc(buffer, size ? size : 1);
    // On failure the old block stays valid and is still recorded.
    if (!p) return nullptr;
    // Re-keyed only after success, because realloc may move the block.
    m_heap.erase(it);
    m_heap.emplace(reinterpret_cast<uintptr_t>(p), size);
    m_heapUsed = m_heapUsed - old + size;
    return p;
}

void Instance::release(void* buffer) {
    if (!buffer) return;
    auto it = m_heap.find(reinterpret_cast<uintptr_t>(buffer));
    // An unknown pointer panics, and that includes freeing the same pointer twice.
    if (it == m_heap.end()) panic("TEE_Free", "pointer was not allocated by TEE_Malloc");
    m_heapUsed -= it->second;
    m_heap.erase(it);
    std::free(buffer);
}

bool Instance::heapBlockOf(const void* p, const uint8_t** start, size_t* size) const {
    const auto addr = reinterpret_cast<uintptr_t>(p);
    // The block just before the first block above addr is the only one that can contain it.
    auto it = m_heap.upper_bound(addr);
    if (it == m_heap.begin()) return false;
    --it;
    // A zero-size block is treated as 1 byte, so its own address matches. checkBuffer then sees
    // size 0, and any non-zero length panics.
    if (addr >= it->first + std::max<size_t>(it->second, 1)) return false;
    *start = reinterpret_cast<const uint8_t*>(it->first);
    *size = it->second;
    return true;
}

TEE_ObjectHandle Instance::addObject(std::unique_ptr<Object> object) {
    const uintptr_t id = g_nextHandle++;
    m_objects.emplace(id, std::move(object));
    return reinterpret_cast<TEE_ObjectHandle>(id);
}

// Returns null for handles that are not known, for callers that deal with absence themselves.
Object* Instance::objectOrNull(TEE_ObjectHandle handle) {
    auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == m_objects.end() ? nullptr : it->second.get();
}

Object* Instance::object(TEE_ObjectHandle handle, const char* function) {
    Object* o = objectOrNull(handle);
    if (!o) panic(function, "not an object handle of this TA");
    return o;
}

std::unique_ptr<Object> Instance::takeObject(TEE_ObjectHandle handle, const char* function) {
    auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_objects.end()) panic(function, "not an object handle of this TA");
    std::unique_ptr<Object> o = std::move(it->second);
    m_objects.erase(it);
    // Ownership moves to the caller, and the object's heap charge goes back to the budget.
    m_heapUsed -= o->heapCharge;
    return o;
}

TEE_OperationHandle Instance::addOperation(std::unique_ptr<Operation> operation) {
    const uintptr_t id = g_nextHandle++;
    m_operations.emplace(id, std::move(operation));
    return reinterpret_cast<TEE_OperationHandle>(id);
}

Operation* Instance::operation(TEE_OperationHandle handle, const char* function) {
    auto it = m_operations.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_operations.end()) panic(function, "not an operation handle of this TA");
    return it->second.get();
}

std::unique_ptr<Operation> Instance::takeOperation(TEE_OperationHandle handle,
                                                   const char* function) {
    auto it = m_operations.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_operations.end()) panic(function, "not an operation handle of this TA");
    std::unique_ptr<Operation> o = std::move(it->second);
    m_operations.erase(it);
    m_heapUsed -= o->heapCharge;
    return o;
}

TEE_TASessionHandle Instance::addTaSession(std::shared_ptr<Session> session) {
    const uintptr_t id = g_nextHandle++;
    m_taSessions.emplace(id, std::move(session));
    return reinterpret_cast<TEE_TASessionHandle>(id);
}

// Returns a copy of the shared_ptr, so the session outlives this call even if its handle is taken
// meanwhile.
std::shared_ptr<Session> Instance::taSession(TEE_TASessionHandle handle, const char* function) {
    auto it = m_taSessions.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_taSessions.end()) panic(function, "not a session handle of this TA");
    return it->second;
}

std::shared_ptr<Session> Instance::takeTaSession(TEE_TASessionHandle handle, const char* function) {
    auto it = m_taSessions.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_taSessions.end()) panic(function, "not a session handle of this TA");
    std::shared_ptr<Session> s = std::move(it->second);
    m_taSessions.erase(it);
    return s;
}

size_t Instance::heldResources() const {
    // Counts entries, not bytes.
    return m_heap.size() + m_objects.size() + m_operations.size() + m_taSessions.size();
}

void Instance::releaseAll() {
    for (auto& block : m_heap) std::free(reinterpret_cast<void*>(block.first));
    m_heap.clear();
    m_heapUsed = 0;
    m_objects.clear();
    m_operations.clear();
    // Moving the map out before closing means the close entry points of other TAs never see this
    // map in the middle of the loop. The clear() puts the moved-from map into a known empty state.
    auto sessions = std::move(m_taSessions);
    m_taSessions.clear();
    for (auto& s : sessions) s.second->close();
}

// ---- Session ----

TEE_Result Session::open(const TEE_UUID& uuid, const TEE_Identity& client, uint32_t paramTypes,
                         ParamBlock& params, std::shared_ptr<Session>* out, uint32_t* origin) {
    *origin = TEE_ORIGIN_TEE;
    const TaImage* image = nullptr;
    TEE_Result res = loadTaImage(uuid, &image);
    if (res != TEE_SUCCESS) return res;
    const uint32_t flags = image->head->flags;
    // A multi-instance TA never finds an existing instance, so it always creates a new one on the
    // first attempt.
    const bool single = flags & TA_FLAG_SINGLE_INSTANCE;
    const std::string key = uuidToString(uuid);

    // A new instance is published with its call mutex held by its creator, so nobody
    // reaches it before its create entry point has run. The mutex is taken before the
    // registry's, the order every path keeps (call mutex, then registry). An instance found
    // dead once its call mutex is ours ended meanwhile (its last session closed): look again.
    std::shared_ptr<Instance> instance;
    // Once owned, this lock is held until open returns, which covers both create and openSession.
    std::unique_lock<std::mutex> call;
    bool created = false;
    for (int attempt = 0; !call.owns_lock(); ++attempt) {
        if (attempt == kMaxOpenAttempts) return TEE_ERROR_TARGET_DEAD;
        // The fresh instance's call mutex is locked before the registry mutex, keeping the lock
        // order. If the instance is not needed, it is destroyed at the end of the attempt.
        auto fresh = std::make_shared<Instance>(*image);
        std::unique_lock<std::mutex> freshCall(fresh->callMutex());
        {
            std::lock_guard<std::mutex> lock(g_registryMutex);
            instance.reset();
            if (single) instance = g_singleInstances[key].lock();
            if (instance && instance->dead()) instance.reset();  // ended; start afresh
            if (!instance) {
                instance = std::move(fresh);
                call = std::move(freshCall);
                created = true;
                if (single) g_singleInstances[key] = instance;
            }
        }
        if (created) break;
        freshCall.unlock();
        // The instance is already running on this thread further up the chain, so waiting for its
        // call mutex could never succeed.
        if (runningOnThisThread(*instance)) return TEE_ERROR_BUSY;
        // Waits for calls on other threads to finish.
        call = std::unique_lock<std::mutex>(instance->callMutex());
        if (instance->dead()) {
            if (!single) return TEE_ERROR_TARGET_DEAD;
            call.unlock();
        }
    }
    // An existing instance without MULTI_SESSION takes only one session at a time.
    if (!created && !(flags & TA_FLAG_MULTI_SESSION) && instance->sessionCount > 0)
        return TEE_ERROR_BUSY;

    auto session = std::make_shared<Session>();
    session->m_instance = instance;
    session->m_client = client;
    if (created) {
        bool ok = runEntryPoint(*instance, nullptr, [&] { res = image->head->create(); });
        if (!ok) return TEE_ERROR_TARGET_DEAD;
        if (res != TEE_SUCCESS) {
            // Not retired here. The next open finds this entry dead and replaces it.
            instance->markDead();
            *origin = TEE_ORIGIN_TRUSTED_APP;  // the TA's own code refused
            return res;
        }
        if (single && (flags & TA_FLAG_INSTANCE_KEEP_ALIVE)) {
            std::lock_guard<std::mutex> lock(g_registryMutex);
            // Keeps the instance alive after its last session closes.
            g_keptAlive[key] = instance;
        }
    }
    TEE_Param teeParams[TEE_NUM_PARAMS];
    toTeeParams(params, teeParams);
    void* context = nullptr;
    bool ok = runEntryPoint(*instance, &params, [&] {
        res = image->head->openSession(paramTypes, teeParams, &context);
    });
    if (!ok) return TEE_ERROR_TARGET_DEAD;
    fromTeeParams(teeParams, params);
    *origin = TEE_ORIGIN_TRUSTED_APP;
    if (res != TEE_SUCCESS) {
        if (instance->sessionCount == 0 && !(flags & TA_FLAG_INSTANCE_KEEP_ALIVE)) {
            // Destroy runs only if no other session and no keep-alive flag holds the instance. It
            // is marked dead even if destroy panics.
            runEntryPoint(*instance, nullptr, [&] { image->head->destroy(); });
            instance->markDead();
            retire(*instance);
        }
        return res;
    }
    // Counted only on success, so a failed open leaves the count unchanged.
    instance->sessionCount++;
    session->m_context = context;
    session->m_open = true;
    *out = std::move(session);
    return TEE_SUCCESS;
}

TEE_Result Session::invoke(uint32_t command, uint32_t paramTypes, ParamBlock& params,
                           uint32_t* origin) {
    *origin = TEE_ORIGIN_TEE;
    // A closed session is refused before any lock is taken.
    if (!m_open) return TEE_ERROR_BAD_STATE;
    if (runningOnThisThread(*m_instance)) return TEE_ERROR_BUSY;
    // Serializes every entry point of this instance across all of its sessions.
    std::lock_guard<std::mutex> call(m_instance->callMutex());
    if (m_instance->dead()) return TEE_ERROR_TARGET_DEAD;
    TEE_Param teeParams[TEE_NUM_PARAMS];
    toTeeParams(params, teeParams);
    TEE_Result res = TEE_SUCCESS;
    bool ok = runEntryPoint(*m_instance, &params, [&] {
        res = m_instance->image().head->invokeCommand(m_context, command, paramTypes, teeParams);
    });
    if (!ok) return TEE_ERROR_TARGET_DEAD;
    fromTeeParams(teeParams, params);
    *origin = TEE_ORIGIN_TRUSTED_APP;
    return res;
}

void Session::close() {
    if (!m_open) return;
    // Cleared first, so the destructor's call after an explicit close does nothing.
    m_open = false;
    Instance& instance = *m_instance;
    if (runningOnThisThread(instance)) {
        // A TA closing a session with itself: nothing can run; just forget it.
        instance.sessionCount--;
        return;
    }
    std::lock_guard<std::mutex> call(instance.callMutex());
    // Decremented even when the instance is dead, so the count still matches the open sessions.
    instance.sessionCount--;
    if (instance.dead()) return;
    const teehost_ta_head* head = instance.image().head;
    // If closeSession panics, runEntryPoint has already killed the instance and released what it
    // held.
    if (!runEntryPoint(instance, nullptr, [&] { head->closeSession(m_context); })) return;
    const bool keepAlive =
        (head->flags & TA_FLAG_SINGLE_INSTANCE) && (head->flags & TA_FLAG_INSTANCE_KEEP_ALIVE);
    // A keep-alive single instance survives having zero sessions.
    if (instance.sessionCount > 0 || keepAlive) return;
    if (!runEntryPoint(instance, nullptr, [&] { head->destroy(); })) return;
    instance.markDead();
    retire(instance);
    // Leaks are counted only here, after destroy has returned normally.
    if (size_t held = instance.heldResources()) {
        std::fprintf(stderr,
                     "teehost: TA %s ended holding %zu resources (heap blocks, objects, "
                     "operations or sessions) it never released\n",
                     instance.name().c_str(), held);
        g_leakCount += held;
        instance.releaseAll();
    }
}

// Dropping the last shared_ptr to an open session closes it.
Session::~Session() { close(); }

}  // namespace teehost

// ---- TEE_Panic and memory ----

using namespace teehost;

extern "C" {

void TEE_Panic(TEE_Result panicCode) {
    apiCall(__func__);
    // Never returns.
    panic("TEE_Panic", "the TA called TEE_Panic", panicCode);
}

void* TEE_Malloc(size_t size, uint32_t hint) {
    apiCall(__func__);
    // The memory is filled with zeros unless the hint includes TEE_MALLOC_NO_FILL.
    return current().allocate(size, !(hint & TEE_MALLOC_NO_FILL));
}

void* TEE_Realloc(void* buffer, size_t newSize) {
    apiCall(__func__);
    return current().reallocate(buffer, newSize);
}

void TEE_Free(void* buffer) {
    apiCall(__func__);
    current().release(buffer);
}

void TEE_MemMove(void* dest, const void* src, size_t size) {
    apiCall(__func__);
    checkBuffer("TEE_MemMove", dest, size);
    // Both ranges are checked before either is touched. memmove allows them to overlap.
    checkBuffer("TEE_MemMove", src, size);
    if (size) std::memmove(dest, src, size);
}

int32_t TEE_MemCompare(const void* buffer1, const void* buffer2, size_t size) {
    apiCall(__func__);
    checkBuffer("TEE_MemCompare", buffer1, size);
    checkBuffer("TEE_MemCompare", buffer2, size);
    // A zero size returns 0 without reading either pointer.
    if (!size) return 0;
    const int r = std::memcmp(buffer1, buffer2, size);
    // Reduces memcmp's result to -1, 0 or 1.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void TEE_MemFill(void* buffer, uint32_t x, size_t size) {
    apiCall(__func__);
    checkBuffer("TEE_MemFill", buffer, size);
    // Only the low byte of x is used: x = 0x1FF fills with 0xFF.
    if (size) std::memset(buffer, int(x & 0xFF), size);
}

void teehost_set_api_hook(const char* function, teehost_api_hook hook, void* context) {
    // A null name is ignored; a null hook removes that name's hook.
    if (!function) return;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (hook)
        g_hooks[function] = {hook, context};
    else
        g_hooks.erase(function);
    // The flag is recomputed under the lock, so it is set exactly when some hook is present.
    g_hooksSet = !g_hooks.empty();
}

void teehost_clear_api_hooks(void) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hooks.clear();
    g_hooksSet = false;
}

}  // extern "C"
