// The host TEE as clients and TAs see it: sessions, parameters, panics, storage, crypto,
// properties and TA-to-TA calls, driven through the Client API and a probe TA.
#include <certta_placeholders.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/wait.h>
#include <tee_api_defines.h>
#include <tee_client_api.h>
#include <tee_host.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "probe_ta.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The three probe builds share one UUID and differ only in the last node byte; kProbe is the build
// SetUp opens and most tests drive, while the two single builds serve the instance tests.
const TEEC_UUID kProbe = PROBE_TA_UUID;
const TEEC_UUID kProbeSingle = PROBE_SINGLE_TA_UUID;
const TEEC_UUID kProbeSingleMulti = PROBE_SINGLE_MULTI_TA_UUID;
// kProbe's UUID in text form, which names both the folder under TEE_HOST_STORAGE_DIR where the
// host keeps the probe's objects and the TA in trace lines.
const char kProbeFolder[] = "7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57";

// Wraps TEEC_PARAM_TYPES so a caller names only the slots it uses; any slot left out defaults to
// TEEC_NONE.
uint32_t types(uint32_t t0, uint32_t t1 = TEEC_NONE, uint32_t t2 = TEEC_NONE,
               uint32_t t3 = TEEC_NONE) {
    return TEEC_PARAM_TYPES(t0, t1, t2, t3);
}

// Each test gets its own temporary storage root, one context and one open probe session
// (m_session). TearDown compares the growth of the host's process-wide panic and leak counters
// with m_expectedPanics and m_expectedLeaks, so a test that provokes panics or leaks on purpose
// must set those to the exact number.
class HostTee : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of a
        // std::string rather than a literal; the finished name is copied into m_root.
        std::string pattern = (fs::temp_directory_path() / "teehost-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
        // Set before any TA runs in this test, so every object the probe stores lands under this
        // test's own root and no test sees another's objects.
        setenv("TEE_HOST_STORAGE_DIR", (m_root + "/storage").c_str(), 1);
        // Both counters only grow across the process; recording them now lets TearDown check just
        // the differences this test caused.
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        // A null name selects the default TEE; a failure here stops the test before anything
        // depends on the context.
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        ASSERT_EQ(openProbe(&m_session), TEEC_SUCCESS);
    }

    void TearDown() override {
        // Finalizing comes before the counters are read, so anything the host counts while the
        // context winds down still lands in this test's totals.
        TEEC_FinalizeContext(&m_context);
        unsetenv("TEE_HOST_STORAGE_DIR");
        // Clears what individual tests may have set, so the next test starts with the default
        // device id, TA folder and no API hooks.
        unsetenv("TEE_HOST_DEVICE_ID");
        unsetenv("TEE_HOST_TA_DIR");
        teehost_clear_api_hooks();
        // Removes the storage folder and anything tests wrote beside it, such as the TA folder and
        // the captured stderr file.
        fs::remove_all(m_root);
        EXPECT_EQ(teehost_panic_count() - m_panics, m_expectedPanics);
        EXPECT_EQ(teehost_leak_count() - m_leaks, m_expectedLeaks);
    }

    // Opens a public-login session with no operation; the return origin goes to m_origin, where
    // tests check it right after the call.
    TEEC_Result openProbe(TEEC_Session* session, const TEEC_UUID& uuid = kProbe) {
        return TEEC_OpenSession(&m_context, session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                                &m_origin);
    }

    // Every call overwrites m_origin, so an origin check must directly follow the call it belongs
    // to; a null session means the fixture's.
    TEEC_Result invoke(uint32_t command, TEEC_Operation& op, TEEC_Session* session = nullptr) {
        return TEEC_InvokeCommand(session ? session : &m_session, command, &op, &m_origin);
    }

    // Points slot i at the buffer's current storage and size; after resizing or reassigning the
    // buffer it must be called again, as the digest test does before its short-buffer call.
    static void memref(TEEC_Operation& op, int i, Bytes& buffer) {
        op.params[i].tmpref.buffer = buffer.data();
        op.params[i].tmpref.size = buffer.size();
    }

    // Serves the storage commands laid out as [0] id, [1] flags: PROBE_OPEN_INFO takes [2] as a
    // value output, copied into *out, while the other commands take [2] as the initial data; out
    // only means something with PROBE_OPEN_INFO.
    TEEC_Result storageCall(uint32_t command, const Bytes& id, uint32_t a, uint32_t b = 0,
                            Bytes data = {}, TEEC_Value* out = nullptr) {
        // tmpref.buffer is a non-const pointer, so the const id is copied into a buffer the
        // operation may point at.
        Bytes idCopy = id;
        TEEC_Operation op{};
        op.paramTypes =
            types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                  command == PROBE_OPEN_INFO ? TEEC_VALUE_OUTPUT : TEEC_MEMREF_TEMP_INPUT);
        memref(op, 0, idCopy);
        // b only matters to PROBE_OPEN_TWICE, where it holds the second open's flags; the other
        // commands read only a.
        op.params[1].value = {a, b};
        if (command != PROBE_OPEN_INFO) memref(op, 2, data);
        TEEC_Result res = invoke(command, op);
        if (out) *out = op.params[2].value;
        return res;
    }

    // Leaves a handle on id open in the session until release() or the session's end.
    TEEC_Result hold(TEEC_Session* session, const Bytes& id, uint32_t flags, bool create) {
        Bytes idCopy = id;
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT);
        memref(op, 0, idCopy);
        // With create, the probe creates an empty data object under id and keeps that handle;
        // without it, it opens the existing object with flags.
        op.params[1].value = {flags, create ? 1u : 0u};
        return invoke(PROBE_HOLD, op, session);
    }

    void release(TEEC_Session* session) {
        TEEC_Operation op{};
        // An ASSERT inside a void helper only leaves release itself; the failure is recorded but
        // the calling test goes on.
        ASSERT_EQ(invoke(PROBE_RELEASE, op, session), TEEC_SUCCESS);
    }

    // Creates id or, when that conflicts, opens it: what a TA creating its key on first
    // use does.  *how: 1 created, 2 opened; *size: the data size of the handle it got.
    TEEC_Result createOrOpen(TEEC_Session* session, const Bytes& id, uint32_t createFlags,
                             uint32_t openFlags, Bytes data, uint32_t* how, uint32_t* size) {
        Bytes idCopy = id;
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT,
                              TEEC_VALUE_OUTPUT);
        memref(op, 0, idCopy);
        op.params[1].value = {createFlags, openFlags};
        memref(op, 2, data);
        // Calls TEEC_InvokeCommand directly with a null origin instead of going through invoke(),
        // because this helper runs on two threads at once and in a forked child, where writing the
        // shared m_origin would race.
        TEEC_Result res = TEEC_InvokeCommand(session, PROBE_CREATE_OR_OPEN, &op, nullptr);
        *how = op.params[3].value.a;
        *size = op.params[3].value.b;
        return res;
    }

    // The per-test temporary folder; everything the test creates on disk lives below it and is
    // removed in TearDown.
    std::string m_root;
    TEEC_Context m_context{};
    TEEC_Session m_session{};
    uint32_t m_origin = 0;
    uint64_t m_panics = 0, m_leaks = 0;
    // Panics and leaks a test provokes on purpose; TearDown expects exactly this many new ones, so
    // a test that adds cases must update these counts.
    uint64_t m_expectedPanics = 0, m_expectedLeaks = 0;
};

constexpr uint32_t kRead = TEE_DATA_FLAG_ACCESS_READ;
constexpr uint32_t kShareRead = TEE_DATA_FLAG_SHARE_READ;
constexpr uint32_t kWriteMeta = TEE_DATA_FLAG_ACCESS_WRITE_META;
// kCreate replaces an existing object; kFirstUse lacks TEE_DATA_FLAG_OVERWRITE, so a second
// creation of an existing id fails with TEE_ERROR_ACCESS_CONFLICT, and having no share flags, its
// handle excludes every other open.
constexpr uint32_t kCreate =
    TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_OVERWRITE;
constexpr uint32_t kWrite = TEE_DATA_FLAG_ACCESS_WRITE;
constexpr uint32_t kShareWrite = TEE_DATA_FLAG_SHARE_WRITE;
constexpr uint32_t kOverwrite = TEE_DATA_FLAG_OVERWRITE;
constexpr uint32_t kFirstUse = kWrite | kWriteMeta;  // create once, never replace

// Lets threads start each round together; gives up after a few seconds rather than hang.
class Rendezvous {
public:
    // m_parties is how many arrive() calls complete one round.
    explicit Rendezvous(int parties) : m_parties(parties) {}
    // Returns true for each party that made the round: the last to arrive resets the count, starts
    // the next round and wakes the others; a waiter returns false only after 10 seconds without
    // the round changing, so a stalled partner ends the test instead of hanging it.
    bool arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Capturing the round under the lock makes waiters wake on this round's completion and not
        // on spurious wakeups; because the last arriver resets m_arrived, the same object serves
        // every following round.
        const unsigned round = m_round;
        if (++m_arrived == m_parties) {
            m_arrived = 0;
            m_round++;
            m_cv.notify_all();
            return true;
        }
        // wait_for with a predicate returns the predicate's value, which is false only when the
        // timeout expired with the round unchanged.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_round != round; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const int m_parties;
    int m_arrived = 0;
    // Counts completed rounds; unsigned so wrapping around stays defined, and only inequality with
    // the captured value matters.
    unsigned m_round = 0;
};

}  // namespace

// ---- sessions and parameters ----

TEST_F(HostTee, TasAreFoundByUuidInTheTaFolder) {
    TEEC_Session s;
    // No file is named after this UUID in the default TA folder, so the host reports it missing,
    // with itself as the origin.
    const TEEC_UUID unknown = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(openProbe(&s, unknown), TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TEE));

    // A folder holding a non-TA and a TA under the wrong name.
    const std::string folder = m_root + "/tas";
    // The folder gets a text file under the unknown UUID's name and a copy of the probe build
    // under the name of the UUID ending in 0x59.
    fs::create_directories(folder);
    std::ofstream(folder + "/01020304-0506-0708-0102-030405060708.ta") << "not a shared object";
    fs::copy_file(PROBE_TA_FILE, folder + "/7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c59.ta");
    setenv("TEE_HOST_TA_DIR", folder.c_str(), 1);
    // Now a file exists for the unknown UUID but is not a loadable TA, so the result turns from
    // ITEM_NOT_FOUND to BAD_FORMAT.
    EXPECT_EQ(openProbe(&s, unknown), TEEC_ERROR_BAD_FORMAT);
    // misnamed is kProbe with the last byte 0x59, the name the probe copy was stored under; that
    // file holds a build whose own UUID differs, so the host refuses it.
    TEEC_UUID misnamed = kProbe;
    misnamed.clockSeqAndNode[7] = 0x59;
    EXPECT_EQ(openProbe(&s, misnamed), TEEC_ERROR_BAD_FORMAT);
    // Once TEE_HOST_TA_DIR is set, the host looks only in that folder, which has no file under
    // kProbe's name, so even the real probe is not found.
    EXPECT_EQ(openProbe(&s, kProbe), TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(HostTee, ClientParametersAreCheckedBeforeReachingTheTa) {
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INOUT);
    // A null buffer with a non-zero size must be refused by the Client API itself, which
    // TEEC_ORIGIN_API confirms.
    op.params[0].tmpref = {nullptr, 4};
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_API));
    // A whole memory reference needs registered shared memory; here the slot's parent is null,
    // since the union still holds the null temporary buffer.
    op.paramTypes = types(TEEC_MEMREF_WHOLE);
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_BAD_PARAMETERS);
    // 4 is not one of the parameter type codes the Client API defines.
    op.paramTypes = types(4);
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_BAD_PARAMETERS);
    // A zero-filled session that was never opened is refused the same way; the origin pointer may
    // be null.
    TEEC_Session never{};
    EXPECT_EQ(TEEC_InvokeCommand(&never, 0, &op, nullptr), TEEC_ERROR_BAD_PARAMETERS);
}

TEST_F(HostTee, MemoryReferencesComeBackWithTheSizeTheTaReports) {
    Bytes data = {1, 2, 3, 4};
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INOUT);
    memref(op, 0, data);
    // PROBE_ECHO_INC turns {1, 2, 3, 4} into {2, 3, 4, 5} inside the TA and reports size 3, so
    // only 2, 3, 4 are copied back and the client's last byte keeps its 4.
    ASSERT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_SUCCESS);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    EXPECT_EQ(op.params[0].tmpref.size, 3u);
    EXPECT_EQ(data, (Bytes{2, 3, 4, 4}));  // only the bytes the TA reports come back

    // An output reference starts with the client's bytes too, as libteec copies them.
    data = {1, 2, 3, 4};
    // For an output reference the TA still starts from 1, 2, 3, 4, which is why the result matches
    // the inout case.
    op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
    memref(op, 0, data);
    ASSERT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_SUCCESS);
    EXPECT_EQ(data, (Bytes{2, 3, 4, 4}));

    // Asking for more than was given: the size says how much, the buffer stays as it was.
    Bytes out(8, 0x55);
    op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
    memref(op, 0, out);
    EXPECT_EQ(invoke(PROBE_ASK_MORE, op), TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(op.params[0].tmpref.size, 18u);
    EXPECT_EQ(out, Bytes(8, 0x55));
}

// ---- panics ----

TEST_F(HostTee, MisuseKillsTheInstanceAndTellsTheClient) {
    // Each case opens its own session because the misuse kills that session's instance.
    struct Case {
        const char* name;
        uint32_t command;
    };
    const Case cases[] = {
        {"TEE_Panic", PROBE_PANIC},
        {"a handle it never had", PROBE_BAD_HANDLE},
        {"an operation freed twice", PROBE_DOUBLE_FREE},
        {"a buffer past the end of its parameter", PROBE_OVERRUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEEC_Session s;
        ASSERT_EQ(openProbe(&s), TEEC_SUCCESS);
        // Only PROBE_OVERRUN uses this 16-byte output, trying to fill 17 bytes; the other commands
        // ignore it, yet all four must leave it zero.
        Bytes buffer(16, 0);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
        memref(op, 0, buffer);
        // TEEC_ORIGIN_TEE means the host reported the death; the TA returned nothing.
        EXPECT_EQ(invoke(c.command, op, &s), TEEC_ERROR_TARGET_DEAD);
        EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TEE));
        // Even the in-range bytes an overrun wrote are not copied back once the instance has died.
        EXPECT_EQ(buffer, Bytes(16, 0));  // the TA died before writing anything
        // The session stays dead; other sessions are untouched.
        TEEC_Operation none{};
        // The empty operation is enough: the dead session answers TARGET_DEAD before any command
        // runs, while the fixture's separate session still succeeds with the same operation.
        EXPECT_EQ(invoke(PROBE_ECHO_INC, none, &s), TEEC_ERROR_TARGET_DEAD);
        EXPECT_EQ(invoke(PROBE_ECHO_INC, none), TEEC_SUCCESS);
        TEEC_CloseSession(&s);
    }
    // One panic per case; TearDown checks the exact count.
    m_expectedPanics = 4;
}

TEST_F(HostTee, APanicReleasesEverythingTheInstanceHeld) {
    Bytes id = {'h', 'e', 'l', 'd'};
    // kCreate overwrites, so the object exists with empty data whatever the test did before.
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT);
    memref(op, 0, id);
    // The probe opens the object, allocates memory and objects, then panics while holding them
    // all.
    EXPECT_EQ(invoke(PROBE_HOLD_AND_PANIC, op), TEEC_ERROR_TARGET_DEAD);
    // The object it held open exclusively is free again (and AddressSanitizer sees no
    // leaked heap block).
    TEEC_CloseSession(&m_session);
    ASSERT_EQ(openProbe(&m_session), TEEC_SUCCESS);
    // The probe's own two opens conflict with each other here whether or not a leftover handle
    // exists; the next call is the one that shows the release.
    EXPECT_EQ(storageCall(PROBE_OPEN_TWICE, id, kRead | kWriteMeta, kRead | kShareRead),
              TEEC_ERROR_ACCESS_CONFLICT);
    // Read plus write-meta without share flags is an exclusive open, which any handle left over
    // from the dead instance would refuse.
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead | kWriteMeta), TEEC_SUCCESS);
    m_expectedPanics = 1;
}

TEST_F(HostTee, ResourcesLeftAtTheEndOfAnInstanceAreCounted) {
    TEEC_Operation op{};
    // The probe returns success while keeping a heap block, so the leak only shows when its
    // instance ends.
    ASSERT_EQ(invoke(PROBE_LEAK, op), TEEC_SUCCESS);
    TEEC_CloseSession(&m_session);
    // Checked right after closing the session, so the count is shown to rise when the instance
    // ends and not only in TearDown.
    EXPECT_EQ(teehost_leak_count() - m_leaks, 1u);
    m_expectedLeaks = 1;
}

TEST_F(HostTee, HeapIsLimitedToTheDataSize) {
    TEEC_Operation op{};
    // The probe itself checks that an allocation beyond its data size fails and one within it
    // succeeds; success here means both held.
    EXPECT_EQ(invoke(PROBE_HEAP_LIMIT, op), TEEC_SUCCESS);
}

TEST_F(HostTee, SingleInstanceTaWithoutMultiSessionIsBusyForASecondSession) {
    TEEC_Session a, b;
    ASSERT_EQ(openProbe(&a, kProbeSingle), TEEC_SUCCESS);
    // kProbeSingle has one instance and no multi-session flag, so while session a is open a second
    // session is refused as busy.
    EXPECT_EQ(openProbe(&b, kProbeSingle), TEEC_ERROR_BUSY);
    TEEC_CloseSession(&a);
    // Closing a frees the instance for b.
    ASSERT_EQ(openProbe(&b, kProbeSingle), TEEC_SUCCESS);
    // A panic ends the shared instance; the next session gets a fresh one.
    TEEC_Operation op{};
    // The panic kills the shared instance; closing b then lets a open on a fresh instance.
    EXPECT_EQ(invoke(PROBE_PANIC, op, &b), TEEC_ERROR_TARGET_DEAD);
    TEEC_CloseSession(&b);
    ASSERT_EQ(openProbe(&a, kProbeSingle), TEEC_SUCCESS);
    // HEAP_LIMIT passing again shows the fresh instance got the whole data size back rather than
    // the dead one's leftovers.
    EXPECT_EQ(invoke(PROBE_HEAP_LIMIT, op, &a), TEEC_SUCCESS);
    TEEC_CloseSession(&a);
    m_expectedPanics = 1;
}

// Clients opening and closing sessions of one single-instance TA from several threads at
// once: no session opens before its instance's create entry point has run (the probe
// refuses with TEE_ERROR_BAD_STATE), an instance ended by its last session is replaced,
// not reported dead, and ThreadSanitizer finds no race on the instance's state.
TEST_F(HostTee, ClientsRacingForASingleInstanceTaFindItCreatedAndAlive) {
    struct Case {
        const char* what;
        TEEC_UUID uuid;
        bool busyAllowed;
    };
    // busyAllowed: only the build without multi-session may answer BUSY while another thread holds
    // its instance; any other failure, such as BAD_STATE or TARGET_DEAD, is collected as
    // unexpected.
    const Case cases[] = {{"multi-session", kProbeSingleMulti, false},
                          {"one session at a time", kProbeSingle, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int kThreads = 3;
        constexpr int kRounds = 200;
        std::mutex mutex;
        std::vector<TEEC_Result> unexpected;
        // Each thread counts itself in and spins until all have started, so their open and close
        // rounds overlap instead of running one after another.
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                started++;
                while (started < kThreads) std::this_thread::yield();
                for (int round = 0; round < kRounds; ++round) {
                    TEEC_Session session;
                    // m_origin is shared by the fixture, so each thread passes its own to avoid a
                    // data race.
                    uint32_t origin = 0;  // each thread its own
                    const TEEC_Result res =
                        TEEC_OpenSession(&m_context, &session, &c.uuid, TEEC_LOGIN_PUBLIC, nullptr,
                                         nullptr, &origin);
                    if (res == TEEC_SUCCESS) {
                        // Closing at once means the instance may end with its last session while
                        // another thread opens, which is the moment the race is about.
                        TEEC_CloseSession(&session);
                    } else if (!(c.busyAllowed && res == TEEC_ERROR_BUSY)) {
                        std::lock_guard<std::mutex> lock(mutex);
                        unexpected.push_back(res);
                    }
                }
            });
        }
        // Every thread is joined before the results are read, so the vector needs no lock here.
        for (std::thread& t : threads) t.join();
        // The streamed message is only built when the expectation fails, so front() is only read
        // when the vector holds at least one result.
        EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " opens failed, the first with 0x"
                                        << std::hex << unexpected.front();
    }
}

// ---- TA-to-TA sessions ----

TEST_F(HostTee, ATaCallsAnotherAndSurvivesItsPanic) {
    Bytes data = {10, 20, 30};
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_INOUT);
    // [0].a is the command run on a new probe instance; [2] is passed on as that target's [0].
    op.params[0].value.a = PROBE_ECHO_INC;
    memref(op, 2, data);
    // The outer call succeeds whatever the target did; the target's own result and origin come
    // back in [1].
    ASSERT_EQ(invoke(PROBE_CALL_TA, op), TEEC_SUCCESS);
    EXPECT_EQ(op.params[1].value.a, uint32_t(TEEC_SUCCESS));
    EXPECT_EQ(op.params[1].value.b, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    // The target turns 10, 20, 30 into 11, 21, 31 and reports 2 bytes, so 30 stays in the client's
    // last byte and the reported size is 2.
    EXPECT_EQ(data, (Bytes{11, 21, 30}));  // two bytes reported back
    EXPECT_EQ(op.params[2].tmpref.size, 2u);

    // The target's panic comes back as TARGET_DEAD with the host as origin, while the calling
    // instance survives and its command still succeeds.
    op.params[0].value.a = PROBE_PANIC;
    ASSERT_EQ(invoke(PROBE_CALL_TA, op), TEEC_SUCCESS);
    EXPECT_EQ(op.params[1].value.a, uint32_t(TEEC_ERROR_TARGET_DEAD));
    EXPECT_EQ(op.params[1].value.b, uint32_t(TEEC_ORIGIN_TEE));
    // Only the target instance panicked.
    m_expectedPanics = 1;
}

TEST_F(HostTee, TaToTaCommandsPassParametersBothWays) {
    // The probe forwards its parameters 1 and 2 to a command of a new probe instance, as
    // that instance's 0 and 1, with the given cancellation timeout.
    auto forward = [&](uint32_t command, uint32_t timeout, TEEC_Operation& op) {
        // PROBE_FORWARD takes its own [0], so the caller's parameters move up one slot: shifting
        // the type word left by 4 bits moves t0 to t1, and the caller's [3] would be lost, so at
        // most three slots can be forwarded.
        op.paramTypes = (op.paramTypes << 4) | TEEC_VALUE_INOUT;
        op.params[3] = op.params[2];
        op.params[2] = op.params[1];
        op.params[1] = op.params[0];
        // [0].a is the target's command on the way in and its return origin on the way out; [0].b
        // is the cancellation timeout in milliseconds.
        op.params[0].value = {command, timeout};
        TEEC_Result res = invoke(PROBE_FORWARD, op);
        // Shifting back restores the caller's types, since the low four bits held the VALUE_INOUT
        // just added.
        op.paramTypes >>= 4;
        // Read before [0] is overwritten by the shift back, so the target's origin is returned
        // beside the result.
        const uint32_t origin = op.params[0].value.a;
        op.params[0] = op.params[1];
        op.params[1] = op.params[2];
        op.params[2] = op.params[3];
        return std::make_pair(res, origin);
    };
    struct Case {
        const char* name;
        uint32_t command, timeout, type;
        TEEC_Result result;
        uint32_t origin;
        size_t size;
        Bytes data;
    };
    // Given 4 bytes: ECHO_INC reports 3 and the client sees {2, 3, 4, 4}; ASK_MORE asks for 4 + 10
    // = 14 and leaves the data alone; 999 is no probe command, so the target refuses and the data
    // and size stay as given.
    const Case cases[] = {
        {"data in and out, no timeout",
         PROBE_ECHO_INC,
         TEE_TIMEOUT_INFINITE,
         TEEC_MEMREF_TEMP_INOUT,
         TEEC_SUCCESS,
         TEEC_ORIGIN_TRUSTED_APP,
         3,
         {2, 3, 4, 4}},
        {"data in and out, a timeout in ms",
         PROBE_ECHO_INC,
         60000,
         TEEC_MEMREF_TEMP_INOUT,
         TEEC_SUCCESS,
         TEEC_ORIGIN_TRUSTED_APP,
         3,
         {2, 3, 4, 4}},
        {"the callee needs more room",
         PROBE_ASK_MORE,
         60000,
         TEEC_MEMREF_TEMP_OUTPUT,
         TEEC_ERROR_SHORT_BUFFER,
         TEEC_ORIGIN_TRUSTED_APP,
         14,
         {1, 2, 3, 4}},
        {"the callee refuses",
         999,
         0,
         TEEC_MEMREF_TEMP_INOUT,
         TEEC_ERROR_BAD_PARAMETERS,
         TEEC_ORIGIN_TRUSTED_APP,
         4,
         {1, 2, 3, 4}},
        {"the callee panics",
         PROBE_PANIC,
         60000,
         TEEC_MEMREF_TEMP_INOUT,
         TEEC_ERROR_TARGET_DEAD,
         TEEC_ORIGIN_TEE,
         4,
         {1, 2, 3, 4}},
    };
    // Each case starts from 1, 2, 3, 4 in a fresh buffer, so one case cannot influence the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = {1, 2, 3, 4};
        TEEC_Operation op{};
        op.paramTypes = types(c.type);
        memref(op, 0, data);
        const auto [res, origin] = forward(c.command, c.timeout, op);
        EXPECT_EQ(res, c.result);
        EXPECT_EQ(origin, c.origin);
        EXPECT_EQ(op.params[0].tmpref.size, c.size);
        EXPECT_EQ(data, c.data);
    }

    TEEC_Operation op{};
    op.paramTypes = types(TEEC_VALUE_INOUT, TEEC_VALUE_OUTPUT);
    op.params[0].value = {41, 99};
    // PROBE_VALUES adds 1 to both parts of [0] and writes 7 and 8 to [1], so {41, 99} comes back
    // as {42, 100}.
    const auto [res, origin] = forward(PROBE_VALUES, TEE_TIMEOUT_INFINITE, op);
    ASSERT_EQ(res, TEEC_SUCCESS);
    EXPECT_EQ(origin, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    EXPECT_EQ(op.params[0].value.a, 42u);
    EXPECT_EQ(op.params[0].value.b, 100u);
    EXPECT_EQ(op.params[1].value.a, 7u);
    EXPECT_EQ(op.params[1].value.b, 8u);
    // One panic comes from the "callee panics" case.
    m_expectedPanics = 1;
}

TEST_F(HostTee, OpeningATaSessionTellsWhereAFailureCameFrom) {
    const TEEC_UUID unknown = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        TEEC_UUID target;
        uint32_t openResult, createResult;
        TEEC_Result result;
        uint32_t origin;
    };
    // The probe's open-session entry point refuses with [1].a when it is non-zero; the case table
    // also feeds [1].b as the result the target's create entry point returns, and both refusals
    // come back with the TA as origin, while a missing TA has the host as origin.
    const Case cases[] = {
        {"opened", kProbe, 0, 0, TEEC_SUCCESS, TEEC_ORIGIN_TRUSTED_APP},
        {"no such TA", unknown, 0, 0, TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE},
        {"the TA refuses the session", kProbe, TEEC_ERROR_ACCESS_DENIED, 0,
         TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_TRUSTED_APP},
        {"the TA fails to start", kProbe, 0, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ERROR_OUT_OF_MEMORY,
         TEEC_ORIGIN_TRUSTED_APP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is passed as the raw bytes of the TEEC_UUID struct, which the probe takes as
        // its TEE_UUID.
        Bytes uuid(sizeof(TEEC_UUID));
        std::memcpy(uuid.data(), &c.target, uuid.size());
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INOUT);
        memref(op, 0, uuid);
        op.params[1].value = {c.openResult, c.createResult};
        EXPECT_EQ(invoke(PROBE_OPEN_TA, op), c.result);
        // On the way back [1].a holds the return origin of the probe's own open.
        EXPECT_EQ(op.params[1].value.a, c.origin);
    }
}

// ---- the data size ----

TEST_F(HostTee, ObjectsAndOperationsTakeFromTheDataSize) {
    // [1].a is how many allocations of kind what fit before TEE_ERROR_OUT_OF_MEMORY, at most 1000;
    // [1].b is 1 when the whole data size, apart from the TEE_Malloc of mallocFirst bytes, was
    // free again after releasing them.
    auto fill = [&](uint32_t what, uint32_t mallocFirst, TEEC_Value* out) {
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT);
        op.params[0].value = {what, mallocFirst};
        TEEC_Result res = invoke(PROBE_EXHAUST, op);
        *out = op.params[1].value;
        return res;
    };
    const struct {
        const char* name;
        uint32_t what;
    } cases[] = {
        {"AES-256 objects", PROBE_EXHAUST_AES_OBJECT},
        {"RSA-2048 key pair objects", PROBE_EXHAUST_RSA_OBJECT},
        {"SHA-256 operations", PROBE_EXHAUST_DIGEST},
        {"AES-CBC operations", PROBE_EXHAUST_AES_CIPHER},
        {"RSA-2048 signing operations", PROBE_EXHAUST_RSA_SIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // They run out with TEE_ERROR_OUT_OF_MEMORY and a null handle, well before the
        // probe's cap, and all fit again once released.
        TEEC_Value all{}, fewer{};
        ASSERT_EQ(fill(c.what, 0, &all), TEEC_SUCCESS);
        // At least 4 and under the probe's cap of 1000, so the limit reached is the data budget,
        // not the probe's loop.
        EXPECT_GE(all.a, 4u);  // a TA's usual few fit with room to spare
        EXPECT_LT(all.a, 1000u);
        EXPECT_EQ(all.b, 1u);
        // TEE_Malloc draws on the same budget.
        ASSERT_EQ(fill(c.what, 16 * 1024, &fewer), TEEC_SUCCESS);
        EXPECT_LT(fewer.a, all.a);
        EXPECT_GT(fewer.a, 0u);
        EXPECT_EQ(fewer.b, 1u);
    }
}

// ---- persistent storage ----

TEST_F(HostTee, ObjectsAreCreatedOpenedReplacedAndDeleted) {
    // The id holds a zero byte, '/', '..' and 0xFF; the file is named o- plus the id's bytes in
    // hex (o-002f2e2eff), so the slash and dots never act as path parts.
    const Bytes id = {0x00, '/', '.', '.', 0xFF};
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
    // Five bytes of 1 as initial data, so the size check below tells this version from the later
    // ones.
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate, 0, Bytes(5, 1)), TEEC_SUCCESS);
    TEEC_Value info{};
    ASSERT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead | kShareRead, 0, {}, &info), TEEC_SUCCESS);
    EXPECT_EQ(info.a, 5u);
    EXPECT_EQ(info.b, uint32_t(TEE_TYPE_DATA));

    // Without the overwrite flag an existing object stays; with it, it is replaced.
    EXPECT_EQ(storageCall(PROBE_CREATE, id, kCreate & ~TEE_DATA_FLAG_OVERWRITE, 0, Bytes(9, 2)),
              TEEC_ERROR_ACCESS_CONFLICT);
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate, 0, Bytes(7, 3)), TEEC_SUCCESS);
    ASSERT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead, 0, {}, &info), TEEC_SUCCESS);
    EXPECT_EQ(info.a, 7u);

    // One file per object in the TA's own folder, named after the id; no leftovers.
    const fs::path folder = fs::path(m_root) / "storage" / kProbeFolder;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"o-002f2e2eff"});

    // PROBE_DELETE ignores the flags argument.
    ASSERT_EQ(storageCall(PROBE_DELETE, id, 0), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(HostTee, ObjectIdsUpTo64BytesOfAnyValue) {
    // i * 37 truncated to a byte runs through many different values, 0 included, over 64 bytes.
    Bytes id(64);
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i * 37);
    EXPECT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_SUCCESS);
    // An empty id is a valid id that simply names no object.
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, Bytes{}, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
    // 65 bytes exceeds the id limit, and the TA is killed rather than given an error code.
    id.push_back(0);
    EXPECT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_ERROR_TARGET_DEAD);
    m_expectedPanics = 1;
}

TEST_F(HostTee, OpenHandlesFollowTheSharingRules) {
    const Bytes id = {'s'};
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    struct Case {
        uint32_t first, second;
        TEEC_Result expected;
    };
    // Readers coexist only when both share reading; a first open without share-read refuses any
    // second one, a second without share-read conflicts with a sharing first, and write-meta
    // conflicts with any other open; a writer joins a reader when both share reading and writing.
    const Case cases[] = {
        {kRead | kShareRead, kRead | kShareRead, TEEC_SUCCESS},
        {kRead, kRead | kShareRead, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead, kRead, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead, kWriteMeta, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead | TEE_DATA_FLAG_SHARE_WRITE,
         TEE_DATA_FLAG_ACCESS_WRITE | kShareRead | TEE_DATA_FLAG_SHARE_WRITE, TEEC_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storageCall(PROBE_OPEN_TWICE, id, c.first, c.second), c.expected)
            << std::hex << c.first << " then " << c.second;
}

TEST_F(HostTee, CreatingObeysTheSharingRulesOfHandlesOpenInAnySession) {
    // A handle is left open (on an existing object, or on the object it created), then
    // the same or another session opens or creates the object.
    struct Case {
        const char* name;
        bool holderCreates;
        uint32_t held;
        bool secondCreates;
        uint32_t second;
        TEEC_Result expected;
    };
    const Case cases[] = {
        {"replacing a key beside a reader", false, kRead | kShareRead, true, kCreate,
         TEEC_ERROR_ACCESS_CONFLICT},
        {"replacing beside a reader that shares writing", false, kRead | kShareRead | kShareWrite,
         true, kWrite | kShareRead | kShareWrite | kOverwrite, TEEC_SUCCESS},
        {"replacing beside a reader that does not share writing", false, kRead | kShareRead, true,
         kWrite | kShareRead | kOverwrite, TEEC_ERROR_ACCESS_CONFLICT},
        {"creating, without overwriting, an object held open", false,
         kRead | kShareRead | kShareWrite, true, kWrite | kShareRead | kShareWrite,
         TEEC_ERROR_ACCESS_CONFLICT},
        {"opening an object being created exclusively", true, kFirstUse, false, kRead | kShareRead,
         TEEC_ERROR_ACCESS_CONFLICT},
        {"replacing an object being created exclusively", true, kFirstUse, true, kCreate,
         TEEC_ERROR_ACCESS_CONFLICT},
        {"opening an object being created without sharing writes", true, kWrite | kShareRead, false,
         kRead | kShareRead, TEEC_ERROR_ACCESS_CONFLICT},
        {"opening an object being created with sharing", true, kWrite | kShareRead | kShareWrite,
         false, kRead | kShareRead | kShareWrite, TEEC_SUCCESS},
    };
    // A second session on kProbe, so each case runs with the holder in the fixture's session and
    // then in another.
    TEEC_Session other;
    ASSERT_EQ(openProbe(&other), TEEC_SUCCESS);
    // Each case gets a new id 'k', n across both rounds, so a case never starts with an object or
    // handle left by an earlier one.
    uint8_t n = 0;
    for (TEEC_Session* holder : {&m_session, &other}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (holder == &m_session ? ", same session" : ", other session"));
            const Bytes id = {'k', n++};
            // A holder that creates starts with an empty object; otherwise the object is made
            // beforehand with 5 bytes.
            const uint32_t firstSize = c.holderCreates ? 0 : 5;
            if (!c.holderCreates) {
                ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate, 0, Bytes(firstSize, 1)),
                          TEEC_SUCCESS);
            }
            ASSERT_EQ(hold(holder, id, c.held, c.holderCreates), TEEC_SUCCESS);
            // The second action always runs in m_session, so with holder set to &m_session it
            // meets the held handle inside the same session.
            const TEEC_Result res = c.secondCreates
                                        ? storageCall(PROBE_CREATE, id, c.second, 0, Bytes(9, 2))
                                        : storageCall(PROBE_OPEN_INFO, id, c.second);
            EXPECT_EQ(res, c.expected);
            // Released before the size check, since an exclusive holder would refuse the reading
            // open.
            release(holder);
            // A refused creation leaves the object as it was.
            TEEC_Value info{};
            ASSERT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead, 0, {}, &info), TEEC_SUCCESS);
            // 9 bytes when the second creation went through, otherwise the size the object started
            // with, so a refused creation must leave nothing behind.
            EXPECT_EQ(info.a, c.secondCreates && res == TEEC_SUCCESS ? 9u : firstSize);
        }
    }
    TEEC_CloseSession(&other);
}

TEST_F(HostTee, SessionsRacingToCreateAnObjectFirstHaveOneWinner) {
    // Two sessions on two threads create the same object at the same moment, without
    // overwriting; the loser opens what the winner created, retrying while the winner
    // still holds it exclusively, and must find it whole.
    constexpr int kRounds = 40;
    // 3000 bytes, so a loser that opens before the winner has finished writing would see a size
    // other than 3000.
    const Bytes data(3000, 0xA5);
    struct Outcome {
        TEEC_Result res = TEEC_ERROR_GENERIC;
        uint32_t how = 0, size = 0;
    };
    // One slot per thread and round; each thread writes only its own vector, so no lock is needed,
    // and every slot starts at TEEC_ERROR_GENERIC so a round that never ran fails the checks.
    std::vector<Outcome> outcomes[2] = {std::vector<Outcome>(kRounds),
                                        std::vector<Outcome>(kRounds)};
    TEEC_Session sessions[2];
    ASSERT_EQ(openProbe(&sessions[0]), TEEC_SUCCESS);
    ASSERT_EQ(openProbe(&sessions[1]), TEEC_SUCCESS);
    Rendezvous start(2);
    auto race = [&](int who) {
        for (int round = 0; round < kRounds; ++round) {
            // A timed-out rendezvous ends this thread's rounds, leaving the rest of its slots
            // failing rather than letting the test hang.
            if (!start.arrive()) return;
            Outcome& o = outcomes[who][round];
            // Retrying at most 200 times 1 ms apart: while the winner holds its kFirstUse handle,
            // both the loser's creation and its share-read open conflict.
            for (int attempt = 0; attempt < 200; ++attempt) {
                // Each round uses a new id 'f', round, so every round races to create an object
                // that does not yet exist.
                o.res = createOrOpen(&sessions[who], Bytes{'f', uint8_t(round)}, kFirstUse,
                                     kRead | kShareRead, data, &o.how, &o.size);
                if (o.res != TEEC_ERROR_ACCESS_CONFLICT) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    // The main thread is party 0, the new thread party 1.
    std::thread other(race, 1);
    race(0);
    other.join();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const Outcome &a = outcomes[0][round], &b = outcomes[1][round];
        ASSERT_EQ(a.res, TEEC_SUCCESS);
        ASSERT_EQ(b.res, TEEC_SUCCESS);
        // One side reports 1 (created) and the other 2 (opened), so their sum is 3.
        EXPECT_EQ(a.how + b.how, 3u) << "one creates, the other opens";
        EXPECT_EQ(a.size, data.size());
        EXPECT_EQ(b.size, data.size());
    }
    TEEC_CloseSession(&sessions[0]);
    TEEC_CloseSession(&sessions[1]);
}

TEST_F(HostTee, ProcessesRacingToCreateAnObjectFirstHaveOneWinner) {
    // The same race between two processes sharing the storage folder: sharing rules do
    // not reach across processes, but creating without overwriting still has one winner.
    constexpr int kRounds = 30;
    const Bytes data(3000, 0x5A);
    // go carries round numbers from parent to child, done carries the child's answers back.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child runs with a copy of the fixture but opens its own context and session, and leaves
    // through _exit so it runs no gtest teardown or static destructors of the parent's state.
    if (child == 0) {
        // Child: one session, one round per byte from the parent, one byte back per round
        // (1 created, 2 opened, 0 failed).
        close(go[1]);
        close(done[0]);
        TEEC_Context context;
        TEEC_Session session;
        if (TEEC_InitializeContext(nullptr, &context) != TEEC_SUCCESS ||
            TEEC_OpenSession(&context, &session, &kProbe, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                             nullptr) != TEEC_SUCCESS)
            _exit(1);
        char round;
        // A read of 0 bytes, after the parent closes go, ends the child's loop.
        while (read(go[0], &round, 1) == 1) {
            uint32_t how = 0, size = 0;
            const TEEC_Result res = createOrOpen(&session, Bytes{'p', uint8_t(round)}, kFirstUse,
                                                 kRead | kShareRead, data, &how, &size);
            // 1 or 2 only when the call succeeded and the object was whole; anything else is sent
            // as 0.
            const char answer = res == TEEC_SUCCESS && size == data.size() ? char(how) : 0;
            if (write(done[1], &answer, 1) != 1) break;
        }
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    int winners = 0, failures = 0, rounds = 0;
    // The parent sends the round number first and then races the child on the same id 'p', round.
    for (; rounds < kRounds; ++rounds) {
        const char round = char(rounds);
        if (write(go[1], &round, 1) != 1) break;
        uint32_t how = 0, size = 0;
        const TEEC_Result res = createOrOpen(&m_session, Bytes{'p', uint8_t(round)}, kFirstUse,
                                             kRead | kShareRead, data, &how, &size);
        pollfd fd{done[0], POLLIN, 0};
        char answer = 0;
        // Waits up to 10 seconds for the child's answer; a missing answer ends the loop, which the
        // rounds count then reports.
        if (poll(&fd, 1, 10000) != 1 || read(done[0], &answer, 1) != 1) break;
        if (res != TEEC_SUCCESS || size != data.size() || answer == 0) ++failures;
        // Exactly one of the two may have created the object, which the next line checks per round
        // and winners sums over all rounds.
        winners += (how == 1) + (answer == 1);
        EXPECT_EQ((how == 1) + (answer == 1), 1) << "round " << rounds;
    }
    close(go[1]);
    close(done[0]);
    int status = 0;
    // Polls up to 100 times 50 ms, 5 seconds in all, for the child to exit after its go pipe
    // closed.
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);  // our own child, stuck
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(winners, kRounds);
    EXPECT_EQ(failures, 0);
}

TEST_F(HostTee, DamagedObjectFilesAreReportedAsCorrupt) {
    const Bytes id = {'c'};
    // 'c' is 0x63, so the object's file is o-63.
    const fs::path file = fs::path(m_root) / "storage" / kProbeFolder / "o-63";
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
    };
    const Case cases[] = {
        {"a flipped byte",
         [](const fs::path& f) {
             // Byte 20 is overwritten in place; the 40 data bytes make the file long enough for
             // that offset.
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(20);
             io.put(char(0x7F));
         }},
        {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }},
        {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case recreates the object with kCreate, so every damage starts from a whole file.
        ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate, 0, Bytes(40, 9)), TEEC_SUCCESS);
        c.damage(file);
        // Each damage, a changed byte, a shortened file or an empty one, must surface as
        // TEE_ERROR_CORRUPT_OBJECT when the object is opened.
        EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEE_ERROR_CORRUPT_OBJECT);
    }
}

// ---- crypto ----

TEST_F(HostTee, AesCbcMatchesOpenssl) {
    // 64 bytes are four AES blocks, so CBC without padding gives exactly 64 bytes and needs no
    // final block.
    Bytes key(32), iv(16), plain(64);
    RAND_bytes(key.data(), 32);
    RAND_bytes(iv.data(), 16);
    RAND_bytes(plain.data(), 64);
    Bytes expected(64);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), 64);
    EVP_CIPHER_CTX_free(ctx);

    // [1] carries the IV followed by the data; the output is cut to the smaller of the room given
    // and the size reported, so a short-buffer report larger than the room does not grow it.
    auto run = [&](uint32_t mode, const Bytes& input, uint32_t split, size_t room, Bytes* out) {
        Bytes ivAndData = iv;
        ivAndData.insert(ivAndData.end(), input.begin(), input.end());
        out->assign(room, 0);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT,
                              TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_INPUT);
        memref(op, 0, key);
        memref(op, 1, ivAndData);
        memref(op, 2, *out);
        op.params[3].value = {mode, split};
        TEEC_Result res = invoke(PROBE_AES, op);
        out->resize(std::min(room, op.params[2].tmpref.size));
        return std::make_pair(res, op.params[2].tmpref.size);
    };
    Bytes out;
    // 0 puts all data in DoFinal, 64 all in CipherUpdate, 16 exactly one block, and 5 and 40 split
    // inside a block.
    for (uint32_t split : {0u, 5u, 16u, 40u, 64u}) {
        SCOPED_TRACE(split);
        ASSERT_EQ(run(0, plain, split, 64, &out).first, TEEC_SUCCESS);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(run(1, expected, split, 64, &out).first, TEEC_SUCCESS);
        EXPECT_EQ(out, plain);
    }
    // 63 bytes of room for 64 bytes of output: SHORT_BUFFER with the needed 64 reported back.
    auto shortRoom = run(0, plain, 0, 63, &out);
    EXPECT_EQ(shortRoom.first, TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(shortRoom.second, 64u);
    // Ending on a partial block without padding ends the TA, as on OP-TEE.
    m_expectedPanics = 1;
    // 24 bytes are one and a half blocks; ending there without padding panics the TA.
    EXPECT_EQ(run(0, Bytes(24, 1), 24, 64, &out).first, TEEC_ERROR_TARGET_DEAD);
}

TEST_F(HostTee, DigestsMatchOpenssl) {
    Bytes data(1000);
    RAND_bytes(data.data(), int(data.size()));
    // Each TEE algorithm is paired with the OpenSSL digest that must produce the same bytes.
    for (auto [alg, md] : {std::pair{uint32_t(TEE_ALG_SHA1), EVP_sha1()},
                           std::pair{uint32_t(TEE_ALG_SHA256), EVP_sha256()}}) {
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), expected.data(), &n, md, nullptr);
        expected.resize(n);
        Bytes out(64, 0);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT);
        memref(op, 0, data);
        op.params[1].value.a = alg;
        memref(op, 2, out);
        ASSERT_EQ(invoke(PROBE_DIGEST, op), TEEC_SUCCESS);
        // Cut to the reported size, 20 for SHA-1 and 32 for SHA-256, out of the 64 bytes of room.
        out.resize(op.params[2].tmpref.size);
        EXPECT_EQ(out, expected);

        // One byte too few (19 or 31): memref runs again because the buffer's size changed, and
        // the TA must report the full digest size.
        out.assign(n - 1, 0);
        memref(op, 2, out);
        EXPECT_EQ(invoke(PROBE_DIGEST, op), TEEC_ERROR_SHORT_BUFFER);
        EXPECT_EQ(op.params[2].tmpref.size, n);
    }
}

// ---- arithmetic ----

namespace {

// Numbers as hex text, "-" in front when negative: "ff", "-1", "0".
Bytes operands(const std::vector<std::string>& numbers) {
    // Each number becomes a sign byte, a 2-byte big-endian length and the magnitude; an odd number
    // of hex digits gets a leading 0, so "-1ff" becomes 1, 0, 2, 0x01, 0xff.
    Bytes list;
    for (const std::string& n : numbers) {
        const bool negative = n[0] == '-';
        std::string hex = n.substr(negative ? 1 : 0);
        if (hex.size() % 2) hex = "0" + hex;
        list.push_back(negative);
        // Shift binds tighter than division's result is used here: the byte count is divided
        // first, then shifted, giving the high byte of the length.
        list.push_back(uint8_t(hex.size() / 2 >> 8));
        list.push_back(uint8_t(hex.size() / 2));
        for (size_t i = 0; i < hex.size(); i += 2)
            list.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return list;
}

// Turns the probe's sign byte and magnitude back into the same notation operands() takes, with
// leading zeros removed.
std::string asHex(const Bytes& signAndMagnitude) {
    std::string hex = toolcli::toHex(signAndMagnitude.data() + 1, signAndMagnitude.size() - 1);
    // find_first_not_of gives npos for an all-zero magnitude; taking the minimum with the size
    // then erases the whole string.
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size()));
    // A zero magnitude prints "0" with no sign, so a negative zero compares equal to zero.
    if (hex.empty()) return "0";
    return (signAndMagnitude[0] ? "-" : "") + hex;
}

}  // namespace

class BigInts : public HostTee {
protected:
    struct Outcome {
        TEEC_Result res;
        std::string result;  // hex
        TEEC_Value value;
    };
    // [0] carries the operation and the result's room in bits, [1] the operands, [2] the result
    // and [3] the 32-bit operand; 600 bytes of result room hold a 4048-bit product, 506 bytes,
    // plus its sign byte.
    Outcome run(uint32_t what, uint32_t roomBits, const std::vector<std::string>& numbers,
                uint32_t s32 = 0, size_t resultRoom = 600, TEEC_Session* session = nullptr) {
        Bytes list = operands(numbers), out(resultRoom);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT,
                              TEEC_VALUE_INOUT);
        op.params[0].value = {what, roomBits};
        memref(op, 1, list);
        memref(op, 2, out);
        // 0xFFFF in [3].b tells an untouched value from a conversion's reported result.
        op.params[3].value = {s32, 0xFFFF};
        Outcome o{invoke(PROBE_BIGINT, op, session), {}, op.params[3].value};
        // Cut to the reported size unless that exceeds the room given.
        out.resize(std::min(out.size(), op.params[2].tmpref.size));
        o.result = o.res == TEEC_SUCCESS ? asHex(out) : "";
        // On SHORT_BUFFER the result carries the size the TA asked for, in decimal.
        if (o.res == TEEC_ERROR_SHORT_BUFFER) o.result = std::to_string(op.params[2].tmpref.size);
        return o;
    }
};

TEST_F(BigInts, ArithmeticAcrossWordsAndSigns) {
    struct Case {
        uint32_t what, roomBits;
        std::vector<std::string> numbers;
        const char* expected;
    };
    // Room must hold the result: 0xffffffff + 1 needs 33 bits, hence 64. Moduli give non-negative
    // residues, as -7 mod 5 = 3 and -3 * 4 mod 5 = 3, and (2^64 - 1)^2 = 2^128 - 2^65 + 1 leaves 1
    // modulo 2^56.
    const Case cases[] = {
        {PROBE_BIGINT_ADD, 64, {"ffffffff", "1"}, "100000000"},
        {PROBE_BIGINT_ADD, 32, {"-5", "3"}, "-2"},
        {PROBE_BIGINT_SUB, 32, {"5", "7"}, "-2"},
        {PROBE_BIGINT_SUB, 32, {"-5", "-7"}, "2"},
        {PROBE_BIGINT_SUB, 32, {"-5", "-5"}, "0"},
        {PROBE_BIGINT_SUB, 64, {"100000000", "1"}, "ffffffff"},
        {PROBE_BIGINT_MUL,
         128,
         {"ffffffffffffffff", "ffffffffffffffff"},
         "fffffffffffffffe0000000000000001"},
        {PROBE_BIGINT_MUL, 32, {"-3", "5"}, "-f"},
        {PROBE_BIGINT_MUL, 32, {"-3", "-5"}, "f"},
        {PROBE_BIGINT_MOD, 32, {"7", "5"}, "2"},
        {PROBE_BIGINT_MOD, 32, {"-7", "5"}, "3"},  // never negative
        {PROBE_BIGINT_MOD, 32, {"-a", "5"}, "0"},
        {PROBE_BIGINT_MOD, 32, {"123456789abcdef0123", "2"}, "1"},
        {PROBE_BIGINT_MULMOD, 32, {"-3", "4", "5"}, "3"},
        {PROBE_BIGINT_MULMOD, 64, {"ffffffffffffffff", "ffffffffffffffff", "100000000000000"}, "1"},
        // The destination may be an operand.
        {PROBE_BIGINT_ADD_ALIAS, 64, {"ffffffff", "1"}, "100000000"},
        {PROBE_BIGINT_MULMOD_ALIAS, 32, {"6", "7", "5"}, "2"},
        // The destination's value before does not matter; leading zeros take no room.
        {PROBE_BIGINT_FROM_OCTETS, 32, {"00000000ff"}, "ff"},
        {PROBE_BIGINT_FROM_OCTETS, 32, {"-ffffffff"}, "-ffffffff"},
        {PROBE_BIGINT_FROM_OCTETS, 32, {"-0"}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.what << " " << c.numbers[0]);
        const Outcome o = run(c.what, c.roomBits, c.numbers);
        ASSERT_EQ(o.res, TEEC_SUCCESS);
        EXPECT_EQ(o.result, c.expected);
        // A conversion also reports its own result, which must be success in these cases.
        if (c.what == PROBE_BIGINT_FROM_OCTETS) {
            EXPECT_EQ(o.value.b, TEEC_SUCCESS);
        }
    }
}

TEST_F(BigInts, ConversionsAndComparisons) {
    // A number too large for the destination: TEE_ERROR_OVERFLOW, the destination as it was.
    Outcome o = run(PROBE_BIGINT_FROM_OCTETS, 32, {"0100000000"});
    EXPECT_EQ(o.value.b, TEE_ERROR_OVERFLOW);
    EXPECT_EQ(o.result, "7");
    // An octet string too short for the magnitude: the size it needs (and the sign byte).
    o = run(PROBE_BIGINT_ADD, 64, {"ffffffff", "1"}, 0, 4);
    EXPECT_EQ(o.res, TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(o.result, "6");

    for (int32_t v : {INT32_MIN, -1, 0, INT32_MAX}) {
        o = run(PROBE_BIGINT_FROM_S32, 32, {}, uint32_t(v));
        ASSERT_EQ(o.res, TEEC_SUCCESS);
        // Negating through int64_t keeps INT32_MIN representable, so it prints as -80000000.
        const std::string hex = v < 0 ? "-" + (std::stringstream() << std::hex << -int64_t(v)).str()
                                      : (std::stringstream() << std::hex << v).str();
        EXPECT_EQ(o.result, hex);
    }

    struct Case {
        uint32_t what;
        std::vector<std::string> numbers;
        int32_t s32, expected;
    };
    // Comparisons return -1, 0 or 1 in [3].a; negative zero equals zero, and -80000000 equals
    // INT32_MIN.
    const Case cases[] = {
        {PROBE_BIGINT_CMP, {"-5", "3"}, 0, -1},
        {PROBE_BIGINT_CMP, {"5", "5"}, 0, 0},
        {PROBE_BIGINT_CMP, {"100000000", "ffffffff"}, 0, 1},
        {PROBE_BIGINT_CMP, {"-100000000", "-ffffffff"}, 0, -1},
        {PROBE_BIGINT_CMP, {"-0", "0"}, 0, 0},
        {PROBE_BIGINT_CMP_S32, {"-80000000"}, INT32_MIN, 0},
        {PROBE_BIGINT_CMP_S32, {"1"}, -1, 1},
        {PROBE_BIGINT_CMP_S32, {"100000000"}, INT32_MAX, 1},
        {PROBE_BIGINT_CMP_S32, {"-1"}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.numbers[0] << " " << c.s32);
        o = run(c.what, 32, c.numbers, uint32_t(c.s32));
        ASSERT_EQ(o.res, TEEC_SUCCESS);
        EXPECT_EQ(int32_t(o.value.a), c.expected);
    }
}

TEST_F(BigInts, LargeProductsMatchOpenssl) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *a = BN_new(), *b = BN_new(), *n = BN_new(), *r = BN_new();
    // BN_bn2hex gives uppercase and may pad with leading zeros; the sign is taken off, zeros are
    // stripped while keeping at least one digit, and the sign is put back, matching asHex.
    auto hex = [](const BIGNUM* v) {
        char* text = BN_bn2hex(v);
        std::string s = text;
        OPENSSL_free(text);
        std::transform(s.begin(), s.end(), s.begin(), ::tolower);
        const bool negative = s[0] == '-';
        s.erase(0, negative ? 1 : 0);
        s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
        return (negative ? "-" : "") + s;
    };
    for (int round = 0; round < 4; ++round) {
        // a has up to 2048 bits and b up to 2000, so their product fits the 4048 bits of room.
        BN_rand(a, 2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_rand(b, 2000, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        // BN_RAND_TOP_ONE sets the top bit, so n has exactly 1990 bits and every residue fits the
        // 1990 bits of room.
        BN_rand(n, 1990, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        // Odd rounds make a negative; BN_mod_mul and BN_nnmod both give residues in [0, n), as the
        // probe's operations do.
        BN_set_negative(a, round % 2);
        BN_mul(r, a, b, ctx);
        EXPECT_EQ(run(PROBE_BIGINT_MUL, 4048, {hex(a), hex(b)}).result, hex(r));
        BN_mod_mul(r, a, b, n, ctx);
        EXPECT_EQ(run(PROBE_BIGINT_MULMOD, 1990, {hex(a), hex(b), hex(n)}).result, hex(r));
        BN_nnmod(r, a, n, ctx);
        EXPECT_EQ(run(PROBE_BIGINT_MOD, 1990, {hex(a), hex(n)}).result, hex(r));
    }
    BN_free(a);
    BN_free(b);
    BN_free(n);
    BN_free(r);
    BN_CTX_free(ctx);
}

TEST_F(BigInts, ResultsThatDoNotFitBadModuliAndUnsetNumbersArePanics) {
    struct Case {
        const char* name;
        uint32_t what, roomBits;
        std::vector<std::string> numbers;
        uint32_t s32;
    };
    // Each case breaks one rule: a 33-bit sum or difference in 32 bits, a 65-bit product in 64
    // bits, an operand with no room as destination, moduli of 1, 0 or below 0, and a result filled
    // with bytes instead of initialized.
    const Case cases[] = {
        {"a sum with a carry out of its room", PROBE_BIGINT_ADD, 32, {"ffffffff", "1"}, 0},
        {"a difference out of its room", PROBE_BIGINT_SUB, 32, {"-ffffffff", "1"}, 0},
        {"a product out of its room", PROBE_BIGINT_MUL, 64, {"ffffffffffffffff", "2"}, 0},
        {"into an operand without room", PROBE_BIGINT_ADD_ALIAS, 0, {"ffffffff", "1"}, 0},
        {"modulus 1", PROBE_BIGINT_MOD, 32, {"7", "1"}, 0},
        {"modulus 0", PROBE_BIGINT_MOD, 32, {"7", "0"}, 0},
        {"a negative modulus", PROBE_BIGINT_MOD, 32, {"7", "-5"}, 0},
        {"modulus 1 of a product", PROBE_BIGINT_MULMOD, 32, {"2", "3", "1"}, 0},
        {"a result never set up (zeros)", PROBE_BIGINT_UNINIT, 64, {"1", "2"}, 0x00},
        {"a result never set up (garbage)", PROBE_BIGINT_UNINIT, 64, {"1", "2"}, 0xA5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEEC_Session s;
        // Every case kills its instance, so each gets its own session.
        ASSERT_EQ(openProbe(&s), TEEC_SUCCESS);
        EXPECT_EQ(run(c.what, c.roomBits, c.numbers, c.s32, 600, &s).res, TEEC_ERROR_TARGET_DEAD);
        TEEC_CloseSession(&s);
    }
    // One panic per case.
    m_expectedPanics = std::size(cases);
}

// ---- signatures and key usage ----

namespace {

struct RsaKey {
    EVP_PKEY* key = nullptr;
    // EVP_RSA_gen uses the public exponent 65537, the one PROBE_RSA_VERIFY assumes.
    explicit RsaKey(unsigned bits) { key = EVP_RSA_gen(bits); }
    ~RsaKey() { EVP_PKEY_free(key); }
    Bytes modulus() const {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        // BN_num_bytes and BN_bn2bin give the modulus without leading zeros, 128 bytes for a
        // 1024-bit key.
        Bytes out(size_t(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
        BN_free(n);
        return out;
    }
    // Signs an already computed digest with PKCS#1 v1.5 padding; md names the hash recorded in the
    // signature's DigestInfo and must fit the digest's length.
    Bytes sign(const Bytes& digest, const EVP_MD* md) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t length = size_t(EVP_PKEY_get_size(key));
        Bytes signature(length);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
        // EVP_PKEY_sign reports the actual length, which may be shorter than the room it was
        // given.
        signature.resize(length);
        return signature;
    }
};

struct Rsassa {
    uint32_t algorithm;
    const EVP_MD* md;
};
// Each TEE algorithm is paired with the OpenSSL digest of the same hash, so digest sizes and
// DigestInfo match.
const Rsassa kRsassa[] = {
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, EVP_sha1()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, EVP_sha224()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, EVP_sha256()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA384, EVP_sha384()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, EVP_sha512()},
};

}  // namespace

TEST_F(HostTee, RsaSignaturesVerifyWithAPublicKeyOrAKeyPair) {
    const RsaKey key(1024), other(1024);
    // The probe builds a public key from the modulus alone, with exponent 65537, restricts it to
    // usage and returns the verification result.
    auto verify = [&](uint32_t algorithm, uint32_t usage, Bytes digest, Bytes signature,
                      TEEC_Session* session = nullptr) {
        Bytes modulus = key.modulus();
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT,
                              TEEC_MEMREF_TEMP_INPUT);
        memref(op, 0, modulus);
        op.params[1].value = {algorithm, usage};
        memref(op, 2, digest);
        memref(op, 3, signature);
        return invoke(PROBE_RSA_VERIFY, op, session);
    };
    for (const Rsassa& a : kRsassa) {
        SCOPED_TRACE(EVP_MD_get0_name(a.md));
        // A random digest of exactly the length the algorithm expects, since a wrong length
        // panics.
        Bytes digest(size_t(EVP_MD_get_size(a.md)));
        RAND_bytes(digest.data(), int(digest.size()));
        EXPECT_EQ(verify(a.algorithm, TEE_USAGE_VERIFY, digest, key.sign(digest, a.md)),
                  TEEC_SUCCESS);

        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT);
        memref(op, 0, digest);
        op.params[1].value.a = a.algorithm;
        // The probe generates its own key pair, signs the digest, verifies the signature into
        // [2].a and verifies a copy with one byte changed into [2].b.
        ASSERT_EQ(invoke(PROBE_RSA_SELF_VERIFY, op), TEEC_SUCCESS);
        EXPECT_EQ(op.params[2].value.a, TEEC_SUCCESS) << "with a key pair";
        EXPECT_EQ(op.params[2].value.b, TEE_ERROR_SIGNATURE_INVALID) << "with a key pair";
    }

    Bytes digest(32, 0x5C);
    const Bytes good = key.sign(digest, EVP_sha256());
    Bytes flipped = good;
    // Byte 100 lies inside the 128-byte signature of a 1024-bit key.
    flipped[100] ^= 0x10;
    Bytes otherDigest = digest;
    otherDigest[0] ^= 1;
    const struct {
        const char* name;
        // Every entry must fail verification with SIGNATURE_INVALID, not kill the TA: wrong
        // values, wrong lengths, an empty signature, another key, another digest and another hash.
        Bytes signature;
    } invalid[] = {
        {"a changed byte", flipped},
        {"zeros", Bytes(good.size(), 0)},
        {"one byte short", Bytes(good.begin() + 1, good.end())},
        {"one byte long",
         [&] {
             Bytes b = good;
             b.insert(b.begin(), 0);
             return b;
         }()},
        {"empty", {}},
        {"another key's", other.sign(digest, EVP_sha256())},
        {"of another digest", key.sign(otherDigest, EVP_sha256())},
        {"with another hash", key.sign(Bytes(48, 0x5C), EVP_sha384())},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        // All checked with SHA-256 and a key restricted to verifying, so only the signature
        // differs from the valid case.
        EXPECT_EQ(verify(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_USAGE_VERIFY, digest, c.signature),
                  TEE_ERROR_SIGNATURE_INVALID);
    }

    // As on OP-TEE: a digest of the wrong length, or a key whose usage lacks verifying,
    // ends the TA.
    const struct {
        const char* name;
        Bytes digest;
        uint32_t usage;
    } panics[] = {
        {"a digest one byte short", Bytes(31, 0x5C), TEE_USAGE_VERIFY},
        {"a key for signing only", digest, TEE_USAGE_SIGN},
    };
    // Each panic case gets its own session because the TA dies.
    for (const auto& c : panics) {
        SCOPED_TRACE(c.name);
        TEEC_Session s;
        ASSERT_EQ(openProbe(&s), TEEC_SUCCESS);
        EXPECT_EQ(verify(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, c.usage, c.digest, good, &s),
                  TEEC_ERROR_TARGET_DEAD);
        TEEC_CloseSession(&s);
    }
    // One panic per panic case.
    m_expectedPanics = std::size(panics);
}

TEST_F(HostTee, KeysServeOnlyTheUsesTheirUsageAllows) {
    constexpr uint32_t kAll = 0xFFFFFFFF;
    struct Case {
        const char* name;
        uint32_t what, usage;
        bool allowed;
        uint32_t reported;  // by TEE_GetObjectInfo1 afterwards
    };
    // usage is what the key is restricted to and reported what TEE_GetObjectInfo1 then gives: a
    // permitted use keeps the usage as set, reading a public value needs no usage bits, and a
    // reset reports every use allowed again.
    const Case cases[] = {
        {"encrypt, unrestricted", PROBE_USAGE_ENCRYPT, kAll, true, kAll},
        {"encrypt", PROBE_USAGE_ENCRYPT, TEE_USAGE_ENCRYPT, true, TEE_USAGE_ENCRYPT},
        {"encrypt with a decrypting key", PROBE_USAGE_ENCRYPT, TEE_USAGE_DECRYPT, false, 0},
        {"decrypt", PROBE_USAGE_DECRYPT, TEE_USAGE_DECRYPT | TEE_USAGE_MAC, true,
         TEE_USAGE_DECRYPT | TEE_USAGE_MAC},
        {"decrypt with an encrypting key", PROBE_USAGE_DECRYPT, TEE_USAGE_ENCRYPT, false, 0},
        {"sign", PROBE_USAGE_SIGN, TEE_USAGE_SIGN, true, TEE_USAGE_SIGN},
        {"sign with a verifying key", PROBE_USAGE_SIGN, TEE_USAGE_VERIFY, false, 0},
        {"verify", PROBE_USAGE_VERIFY, TEE_USAGE_VERIFY, true, TEE_USAGE_VERIFY},
        {"verify with a signing key", PROBE_USAGE_VERIFY, TEE_USAGE_SIGN, false, 0},
        {"read an extractable secret", PROBE_USAGE_EXTRACT_SECRET, TEE_USAGE_EXTRACTABLE, true,
         TEE_USAGE_EXTRACTABLE},
        {"read a secret", PROBE_USAGE_EXTRACT_SECRET, kAll & ~TEE_USAGE_EXTRACTABLE, false, 0},
        {"read a public value", PROBE_USAGE_EXTRACT_PUBLIC, 0, true, 0},
        {"reset", PROBE_USAGE_RESET, 0, true, kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEEC_Session s;
        ASSERT_EQ(openProbe(&s), TEEC_SUCCESS);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT);
        op.params[0].value = {c.what, c.usage};
        // [1].a starts at 0x5A5A5A5A, so a reported usage of 0 is told apart from no report at
        // all.
        op.params[1].value = {0x5A5A5A5A, 0};
        // A forbidden use kills the TA rather than returning an error.
        EXPECT_EQ(invoke(PROBE_USAGE, op, &s), c.allowed ? TEEC_SUCCESS : TEEC_ERROR_TARGET_DEAD);
        if (c.allowed) {
            EXPECT_EQ(op.params[1].value.a, c.reported);
        }
        // Counts one expected panic for each refused use.
        m_expectedPanics += !c.allowed;
        TEEC_CloseSession(&s);
    }
}

TEST_F(HostTee, StoredObjectsKeepTheirUsage) {
    const TEEC_UUID probe = kProbe;
    const struct {
        // Usage only narrows: ENCRYPT, DECRYPT and EXTRACTABLE restricted further by ENCRYPT,
        // EXTRACTABLE and SIGN leaves ENCRYPT and EXTRACTABLE, since SIGN was never allowed.
        uint32_t before, after, expected;
    } cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {TEE_USAGE_ENCRYPT | TEE_USAGE_DECRYPT | TEE_USAGE_EXTRACTABLE,
         TEE_USAGE_ENCRYPT | TEE_USAGE_EXTRACTABLE | TEE_USAGE_SIGN,
         TEE_USAGE_ENCRYPT | TEE_USAGE_EXTRACTABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Bytes id = {'u'};
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT);
        memref(op, 0, id);
        op.params[1].value = {c.before, c.after};
        ASSERT_EQ(invoke(PROBE_KEEP_USAGE, op), TEEC_SUCCESS);
        EXPECT_EQ(op.params[2].value.a, c.expected) << "the stored object's handle";
        EXPECT_EQ(op.params[2].value.b, c.expected) << "the object opened again";
        uint32_t usage = 0;
        // Reads the stored object's usage from the host side, with no TA session involved.
        ASSERT_EQ(teehost_read_object_usage(&probe, id.data(), id.size(), &usage), TEEC_SUCCESS);
        EXPECT_EQ(usage, c.expected);
    }
    uint32_t usage = 0;
    // An id with no stored object is reported missing.
    EXPECT_EQ(teehost_read_object_usage(&probe, "none", 4, &usage), TEEC_ERROR_ITEM_NOT_FOUND);
}

// Files written before usage could be restricted (format 1, which always held the usage,
// then always 0xFFFFFFFF) still open, with every use allowed, and the host's reader still
// gives out only public attributes.
TEST_F(HostTee, ObjectFilesOfTheFirstFormatStillOpen) {
    // Built by hand: the magic, then little-endian 32-bit fields, one secret attribute, no data,
    // and a SHA-256 of everything before it as the trailer.
    Bytes file = {'T', 'H', 'T', 'E', 'E', 'O', 'B', 'J'};
    auto u32 = [&](uint32_t v) {
        // Least significant byte first, so u32(128) appends 0x80, 0, 0, 0.
        for (int i = 0; i < 4; ++i) file.push_back(uint8_t(v >> (8 * i)));
    };
    const Bytes secret(16, 0x42);
    u32(1);             // format
    u32(TEE_TYPE_AES);  // type
    u32(128);           // size
    u32(128);           // maximum size
    u32(0xFFFFFFFF);    // usage
    u32(1);             // attributes
    u32(TEE_ATTR_SECRET_VALUE);
    u32(uint32_t(secret.size()));
    file.insert(file.end(), secret.begin(), secret.end());
    u32(0);  // data
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest(file.data(), file.size(), digest.data(), &n, EVP_sha256(), nullptr);
    file.insert(file.end(), digest.begin(), digest.end());
    const fs::path folder = fs::path(m_root) / "storage" / kProbeFolder;
    fs::create_directories(folder);
    // o-6f6c64 is "old" in hex, placed where the probe's objects live.
    std::ofstream(folder / "o-6f6c64", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    const TEEC_UUID probe = kProbe;
    uint32_t usage = 0;
    // The host reader sees every use allowed in the old format.
    ASSERT_EQ(teehost_read_object_usage(&probe, "old", 3, &usage), TEEC_SUCCESS);
    EXPECT_EQ(usage, 0xFFFFFFFFu);
    TEEC_Value info{};
    // The TA opens the old file and sees an AES object, so the format is still accepted.
    ASSERT_EQ(storageCall(PROBE_OPEN_INFO, {'o', 'l', 'd'}, kRead, 0, {}, &info), TEEC_SUCCESS);
    EXPECT_EQ(info.b, uint32_t(TEE_TYPE_AES));
    Bytes out(32);
    size_t size = out.size();
    // Reading the secret value through the host's reader is refused, because only public
    // attributes are given out.
    EXPECT_EQ(
        teehost_read_public_attribute(&probe, "old", 3, TEE_ATTR_SECRET_VALUE, out.data(), &size),
        TEEC_ERROR_BAD_PARAMETERS);
}

// ---- test hooks ----

TEST_F(HostTee, HooksRunAsTheTaCallsTheApi) {
    std::atomic<int> inits{0};
    // The hook runs with its context each time the TA calls TEE_CipherInit; a counter proves the
    // calls.
    teehost_set_api_hook(
        "TEE_CipherInit", [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &inits);
    auto encrypt = [&] {
        Bytes key(16, 1), ivAndData(16 + 32, 2), out(32);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT,
                              TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_INPUT);
        memref(op, 0, key);
        memref(op, 1, ivAndData);
        memref(op, 2, out);
        // Mode 0 encrypts; 16 of the 32 data bytes go to CipherUpdate and the rest to DoFinal.
        op.params[3].value = {0, 16};
        return invoke(PROBE_AES, op);
    };
    ASSERT_EQ(encrypt(), TEEC_SUCCESS);
    ASSERT_EQ(encrypt(), TEEC_SUCCESS);
    EXPECT_EQ(inits, 2);
    // A null function removes the hook, so the third encryption leaves the count at 2.
    teehost_set_api_hook("TEE_CipherInit", nullptr, nullptr);
    ASSERT_EQ(encrypt(), TEEC_SUCCESS);
    EXPECT_EQ(inits, 2);

    // A hook may call into another session (of another instance) from the TA's thread.
    struct Nested {
        TEEC_Session session;
        TEEC_Result res = TEEC_ERROR_GENERIC;
        uint32_t a = 0;
    } nested;
    ASSERT_EQ(openProbe(&nested.session), TEEC_SUCCESS);
    teehost_set_api_hook(
        "TEE_GenerateRandom",
        [](void* context) {
            auto* n = static_cast<Nested*>(context);
            TEEC_Operation op{};
            op.paramTypes =
                TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
            op.params[0].value = {41, 0};
            n->res = TEEC_InvokeCommand(&n->session, PROBE_VALUES, &op, nullptr);
            n->a = op.params[0].value.a;
        },
        &nested);
    // PROBE_READ_TWICE calls TEE_GenerateRandom between its two reads, which fires the hook.
    Bytes data = {1};
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_OUTPUT);
    memref(op, 0, data);
    EXPECT_EQ(invoke(PROBE_READ_TWICE, op), TEEC_SUCCESS);
    EXPECT_EQ(nested.res, TEEC_SUCCESS);
    EXPECT_EQ(nested.a, 42u);
    // Hooks are cleared before the nested session closes, so no hook still points at it.
    teehost_clear_api_hooks();
    TEEC_CloseSession(&nested.session);
}

// ---- properties ----

TEST_F(HostTee, DeviceIdComesFromTheEnvironmentOrTheMachine) {
    auto deviceId = [&](TEEC_Result* res) {
        // 16 bytes, the size of a UUID; the lambda stores the result through res and returns the
        // bytes as a TEEC_UUID.
        Bytes out(sizeof(TEEC_UUID), 0);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
        memref(op, 0, out);
        *res = invoke(PROBE_DEVICE_ID, op);
        TEEC_UUID uuid;
        std::memcpy(&uuid, out.data(), sizeof uuid);
        return uuid;
    };
    TEEC_Result res;
    // The text splits into the UUID's fields: 12345678 is timeLow, 9abc timeMid, def0
    // timeHiAndVersion, and the last two groups give the eight node bytes 1 to 8.
    setenv("TEE_HOST_DEVICE_ID", "12345678-9abc-def0-0102-030405060708", 1);
    TEEC_UUID id = deviceId(&res);
    ASSERT_EQ(res, TEEC_SUCCESS);
    EXPECT_EQ(id.timeLow, 0x12345678u);
    EXPECT_EQ(id.timeMid, 0x9abc);
    EXPECT_EQ(id.timeHiAndVersion, 0xdef0);
    EXPECT_EQ(Bytes(id.clockSeqAndNode, id.clockSeqAndNode + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // An empty or malformed variable is treated as an id that is missing, not as a reason to fall
    // back to the machine's.
    for (const char* absent : {"", "not-a-uuid"}) {
        setenv("TEE_HOST_DEVICE_ID", absent, 1);
        deviceId(&res);
        EXPECT_EQ(res, TEEC_ERROR_ITEM_NOT_FOUND) << absent;
    }
    unsetenv("TEE_HOST_DEVICE_ID");
    // Without the variable the id comes from the machine file; on machines without it the rest of
    // the test is skipped.
    if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id on this machine";
    const TEEC_UUID first = deviceId(&res);
    ASSERT_EQ(res, TEEC_SUCCESS);
    const TEEC_UUID second = deviceId(&res);
    // Two reads must give the same bytes.
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);  // stable
}

namespace {

// RSA attributes are numbers to a device's TEE: whatever leading zeros a key was
// populated with, they come back in their shortest big-endian form.
TEST_F(HostTee, RsaAttributesComeBackInTheirShortestForm) {
    // 257 bytes whose first is 0, so the modulus is 256 bytes with one leading zero.
    Bytes modulus(CERTTA_PLACEHOLDER_MODULUS, CERTTA_PLACEHOLDER_MODULUS + 257);  // 00, then 256
    ASSERT_EQ(modulus[0], 0);
    // The exponent 65537, also given with one leading zero byte.
    Bytes exponent = {0x00, 0x01, 0x00, 0x01};
    for (std::size_t leading : {1u, 0u}) {
        // leading 1 passes all 257 bytes, leading 0 only the 256 after the zero; both must come
        // back as the same 256 bytes.
        Bytes given(modulus.begin() + long(1 - leading), modulus.end());
        Bytes out(300);
        TEEC_Operation op{};
        op.paramTypes =
            types(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT);
        memref(op, 0, given);
        memref(op, 1, exponent);
        memref(op, 2, out);
        ASSERT_EQ(invoke(PROBE_RSA_MODULUS, op), TEEC_SUCCESS) << given.size();
        EXPECT_EQ(op.params[2].tmpref.size, 256u) << given.size();
        out.resize(op.params[2].tmpref.size);
        EXPECT_EQ(out, Bytes(modulus.begin() + 1, modulus.end())) << given.size();
    }
}

// Trace lines go to standard error, one each, with the level, the TA and where they
// were written; TEE_HOST_TRACE_LEVEL picks which.
TEST_F(HostTee, TraceLinesNameTheirLevelAndTa) {
    struct Case {
        const char* wanted;  // TEE_HOST_TRACE_LEVEL; null: unset
        uint32_t level;
        const char* prefix;  // null: nothing written
    };
    // With the variable unset, levels 1 and 2 are written and level 3 is not; "4" lets levels 3
    // and 4 through, and "1" suppresses level 2.
    const Case cases[] = {
        {nullptr, 1, "E/TA 7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57 trace:"},
        {nullptr, 2, "I/TA 7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57 trace:"},
        {nullptr, 3, nullptr},
        {"4", 3, "D/TA 7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57 trace:"},
        {"4", 4, "F/TA 7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57 trace:"},
        {"1", 2, nullptr},
    };
    for (const Case& c : cases) {
        if (c.wanted)
            setenv("TEE_HOST_TRACE_LEVEL", c.wanted, 1);
        else
            unsetenv("TEE_HOST_TRACE_LEVEL");
        const std::string file = m_root + "/stderr";
        // Flushing first keeps earlier buffered error output from landing in the capture file.
        fflush(stderr);
        // fd 2 is saved, pointed at the file, and the file's own descriptor closed, since fd 2 now
        // holds the file open.
        const int saved = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_VALUE_INPUT);
        op.params[0].value = {c.level, 42};
        const TEEC_Result res = invoke(PROBE_TRACE, op);
        // Restored before any assertion runs, so gtest's own output goes to the real stderr.
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(res, TEEC_SUCCESS);
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (!c.prefix) {
            EXPECT_EQ(text, "") << c.level;
            continue;
        }
        // rfind at position 0 succeeds only when the text starts with the prefix.
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        const std::string end =
            " probe trace 42\n";  // one line break, also when the format has one
        EXPECT_TRUE(text.size() > end.size() &&
                    text.compare(text.size() - end.size(), end.size(), end) == 0)
            << text;
        // Exactly one line break, so the trace neither adds a second nor splits the line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    unsetenv("TEE_HOST_TRACE_LEVEL");
}

}  // namespace

namespace {

// A client may keep its session in a static object and close it from its destructor,
// when the process ends. (The test's verdict is the process's exit: a host TEE that used
// per-thread state already torn down by then would crash it.)
TEST(HostTeeAtExit, SessionClosedFromAStaticDestructor) {
    // The test passes only if the process exits cleanly after this destructor runs, once main has
    // returned.
    struct ClosedAtExit {
        TEEC_Context context{};
        TEEC_Session session{};
        bool open = false;
        ~ClosedAtExit() {
            // open is set only after the session opened, so a failed open never closes a session
            // that does not exist.
            if (open) TEEC_CloseSession(&session);
            TEEC_FinalizeContext(&context);
        }
    };
    // A function-local static is destroyed at process exit, after the test framework has finished.
    static ClosedAtExit client;
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &client.context), TEEC_SUCCESS);
    ASSERT_EQ(TEEC_OpenSession(&client.context, &client.session, &kProbe, TEEC_LOGIN_PUBLIC,
                               nullptr, nullptr, nullptr),
              TEEC_SUCCESS);
    client.open = true;
}

}  // namespace
