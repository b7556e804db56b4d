// The host TEE as clients and TAs see it: sessions, parameters, panics, storage, crypto,
// properties and TA-to-TA calls, driven through the Client API and a probe TA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <tee_api_defines.h>
#include <tee_client_api.h>
#include <tee_host.h>

#include "probe_ta.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

const TEEC_UUID kProbe = PROBE_TA_UUID;
const TEEC_UUID kProbeSingle = PROBE_SINGLE_TA_UUID;
const char kProbeFolder[] = "7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c57";

uint32_t types(uint32_t t0, uint32_t t1 = TEEC_NONE, uint32_t t2 = TEEC_NONE,
               uint32_t t3 = TEEC_NONE)
{
    return TEEC_PARAM_TYPES(t0, t1, t2, t3);
}

class HostTee : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "teehost-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
        setenv("TEE_HOST_STORAGE_DIR", (m_root + "/storage").c_str(), 1);
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        ASSERT_EQ(openProbe(&m_session), TEEC_SUCCESS);
    }

    void TearDown() override
    {
        TEEC_FinalizeContext(&m_context);
        unsetenv("TEE_HOST_STORAGE_DIR");
        unsetenv("TEE_HOST_DEVICE_ID");
        unsetenv("TEE_HOST_TA_DIR");
        fs::remove_all(m_root);
        EXPECT_EQ(teehost_panic_count() - m_panics, m_expectedPanics);
        EXPECT_EQ(teehost_leak_count() - m_leaks, m_expectedLeaks);
    }

    TEEC_Result openProbe(TEEC_Session *session, const TEEC_UUID &uuid = kProbe)
    {
        return TEEC_OpenSession(&m_context, session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                                &m_origin);
    }

    TEEC_Result invoke(uint32_t command, TEEC_Operation &op, TEEC_Session *session = nullptr)
    {
        return TEEC_InvokeCommand(session ? session : &m_session, command, &op, &m_origin);
    }

    static void memref(TEEC_Operation &op, int i, Bytes &buffer)
    {
        op.params[i].tmpref.buffer = buffer.data();
        op.params[i].tmpref.size = buffer.size();
    }

    TEEC_Result storageCall(uint32_t command, const Bytes &id, uint32_t a, uint32_t b = 0,
                            Bytes data = {}, TEEC_Value *out = nullptr)
    {
        Bytes idCopy = id;
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                              command == PROBE_OPEN_INFO ? TEEC_VALUE_OUTPUT : TEEC_MEMREF_TEMP_INPUT);
        memref(op, 0, idCopy);
        op.params[1].value = {a, b};
        if (command != PROBE_OPEN_INFO) memref(op, 2, data);
        TEEC_Result res = invoke(command, op);
        if (out) *out = op.params[2].value;
        return res;
    }

    std::string m_root;
    TEEC_Context m_context{};
    TEEC_Session m_session{};
    uint32_t m_origin = 0;
    uint64_t m_panics = 0, m_leaks = 0;
    uint64_t m_expectedPanics = 0, m_expectedLeaks = 0;
};

constexpr uint32_t kRead = TEE_DATA_FLAG_ACCESS_READ;
constexpr uint32_t kShareRead = TEE_DATA_FLAG_SHARE_READ;
constexpr uint32_t kWriteMeta = TEE_DATA_FLAG_ACCESS_WRITE_META;
constexpr uint32_t kCreate =
    TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_OVERWRITE;

} // namespace

// ---- sessions and parameters ----

TEST_F(HostTee, TasAreFoundByUuidInTheTaFolder)
{
    TEEC_Session s;
    const TEEC_UUID unknown = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(openProbe(&s, unknown), TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TEE));

    // A folder holding a non-TA and a TA under the wrong name.
    const std::string folder = m_root + "/tas";
    fs::create_directories(folder);
    std::ofstream(folder + "/01020304-0506-0708-0102-030405060708.ta") << "not a shared object";
    fs::copy_file(PROBE_TA_FILE, folder + "/7e4c1d2a-5b3f-4a61-9c0e-2f8d6b1a3c59.ta");
    setenv("TEE_HOST_TA_DIR", folder.c_str(), 1);
    EXPECT_EQ(openProbe(&s, unknown), TEEC_ERROR_BAD_FORMAT);
    TEEC_UUID misnamed = kProbe;
    misnamed.clockSeqAndNode[7] = 0x59;
    EXPECT_EQ(openProbe(&s, misnamed), TEEC_ERROR_BAD_FORMAT);
    EXPECT_EQ(openProbe(&s, kProbe), TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(HostTee, ClientParametersAreCheckedBeforeReachingTheTa)
{
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INOUT);
    op.params[0].tmpref = {nullptr, 4};
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_API));
    op.paramTypes = types(TEEC_MEMREF_WHOLE);
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_NOT_SUPPORTED);
    op.paramTypes = types(4);
    EXPECT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_ERROR_BAD_PARAMETERS);
    TEEC_Session never{};
    EXPECT_EQ(TEEC_InvokeCommand(&never, 0, &op, nullptr), TEEC_ERROR_BAD_PARAMETERS);
}

TEST_F(HostTee, MemoryReferencesComeBackWithTheSizeTheTaReports)
{
    Bytes data = {1, 2, 3, 4};
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INOUT);
    memref(op, 0, data);
    ASSERT_EQ(invoke(PROBE_ECHO_INC, op), TEEC_SUCCESS);
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    EXPECT_EQ(op.params[0].tmpref.size, 3u);
    EXPECT_EQ(data, (Bytes{2, 3, 4, 4})); // only the bytes the TA reports come back

    // Asking for more than was given: the size says how much, the buffer stays as it was.
    Bytes out(8, 0x55);
    op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
    memref(op, 0, out);
    EXPECT_EQ(invoke(PROBE_ASK_MORE, op), TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(op.params[0].tmpref.size, 18u);
    EXPECT_EQ(out, Bytes(8, 0x55));
}

// ---- panics ----

TEST_F(HostTee, MisuseKillsTheInstanceAndTellsTheClient)
{
    struct Case {
        const char *name;
        uint32_t command;
    };
    const Case cases[] = {
        {"TEE_Panic", PROBE_PANIC},
        {"a handle it never had", PROBE_BAD_HANDLE},
        {"an operation freed twice", PROBE_DOUBLE_FREE},
        {"a buffer past the end of its parameter", PROBE_OVERRUN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TEEC_Session s;
        ASSERT_EQ(openProbe(&s), TEEC_SUCCESS);
        Bytes buffer(16, 0);
        TEEC_Operation op{};
        op.paramTypes = types(TEEC_MEMREF_TEMP_OUTPUT);
        memref(op, 0, buffer);
        EXPECT_EQ(invoke(c.command, op, &s), TEEC_ERROR_TARGET_DEAD);
        EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TEE));
        EXPECT_EQ(buffer, Bytes(16, 0)); // nothing of a dead TA's output reaches the client
        // The session stays dead; other sessions are untouched.
        TEEC_Operation none{};
        EXPECT_EQ(invoke(PROBE_ECHO_INC, none, &s), TEEC_ERROR_TARGET_DEAD);
        EXPECT_EQ(invoke(PROBE_ECHO_INC, none), TEEC_SUCCESS);
        TEEC_CloseSession(&s);
    }
    m_expectedPanics = 4;
}

TEST_F(HostTee, APanicReleasesEverythingTheInstanceHeld)
{
    Bytes id = {'h', 'e', 'l', 'd'};
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_MEMREF_TEMP_INPUT);
    memref(op, 0, id);
    EXPECT_EQ(invoke(PROBE_HOLD_AND_PANIC, op), TEEC_ERROR_TARGET_DEAD);
    // The object it held open exclusively is free again (and AddressSanitizer sees no
    // leaked heap block).
    TEEC_CloseSession(&m_session);
    ASSERT_EQ(openProbe(&m_session), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_TWICE, id, kRead | kWriteMeta, kRead | kShareRead),
              TEEC_ERROR_ACCESS_CONFLICT);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead | kWriteMeta), TEEC_SUCCESS);
    m_expectedPanics = 1;
}

TEST_F(HostTee, ResourcesLeftAtTheEndOfAnInstanceAreCounted)
{
    TEEC_Operation op{};
    ASSERT_EQ(invoke(PROBE_LEAK, op), TEEC_SUCCESS);
    TEEC_CloseSession(&m_session);
    EXPECT_EQ(teehost_leak_count() - m_leaks, 1u);
    m_expectedLeaks = 1;
}

TEST_F(HostTee, HeapIsLimitedToTheDataSize)
{
    TEEC_Operation op{};
    EXPECT_EQ(invoke(PROBE_HEAP_LIMIT, op), TEEC_SUCCESS);
}

TEST_F(HostTee, SingleInstanceTaWithoutMultiSessionIsBusyForASecondSession)
{
    TEEC_Session a, b;
    ASSERT_EQ(openProbe(&a, kProbeSingle), TEEC_SUCCESS);
    EXPECT_EQ(openProbe(&b, kProbeSingle), TEEC_ERROR_BUSY);
    TEEC_CloseSession(&a);
    ASSERT_EQ(openProbe(&b, kProbeSingle), TEEC_SUCCESS);
    // A panic ends the shared instance; the next session gets a fresh one.
    TEEC_Operation op{};
    EXPECT_EQ(invoke(PROBE_PANIC, op, &b), TEEC_ERROR_TARGET_DEAD);
    TEEC_CloseSession(&b);
    ASSERT_EQ(openProbe(&a, kProbeSingle), TEEC_SUCCESS);
    EXPECT_EQ(invoke(PROBE_HEAP_LIMIT, op, &a), TEEC_SUCCESS);
    TEEC_CloseSession(&a);
    m_expectedPanics = 1;
}

// ---- TA-to-TA sessions ----

TEST_F(HostTee, ATaCallsAnotherAndSurvivesItsPanic)
{
    Bytes data = {10, 20, 30};
    TEEC_Operation op{};
    op.paramTypes = types(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_INOUT);
    op.params[0].value.a = PROBE_ECHO_INC;
    memref(op, 2, data);
    ASSERT_EQ(invoke(PROBE_CALL_TA, op), TEEC_SUCCESS);
    EXPECT_EQ(op.params[1].value.a, uint32_t(TEEC_SUCCESS));
    EXPECT_EQ(op.params[1].value.b, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    EXPECT_EQ(data, (Bytes{11, 21, 30})); // two bytes reported back
    EXPECT_EQ(op.params[2].tmpref.size, 2u);

    op.params[0].value.a = PROBE_PANIC;
    ASSERT_EQ(invoke(PROBE_CALL_TA, op), TEEC_SUCCESS);
    EXPECT_EQ(op.params[1].value.a, uint32_t(TEEC_ERROR_TARGET_DEAD));
    EXPECT_EQ(op.params[1].value.b, uint32_t(TEEC_ORIGIN_TEE));
    m_expectedPanics = 1;
}

// ---- persistent storage ----

TEST_F(HostTee, ObjectsAreCreatedOpenedReplacedAndDeleted)
{
    const Bytes id = {0x00, '/', '.', '.', 0xFF};
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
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
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"o-002f2e2eff"});

    ASSERT_EQ(storageCall(PROBE_DELETE, id, 0), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
}

TEST_F(HostTee, ObjectIdsUpTo64BytesOfAnyValue)
{
    Bytes id(64);
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i * 37);
    EXPECT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEEC_SUCCESS);
    EXPECT_EQ(storageCall(PROBE_OPEN_INFO, Bytes{}, kRead), TEEC_ERROR_ITEM_NOT_FOUND);
    id.push_back(0);
    EXPECT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_ERROR_TARGET_DEAD);
    m_expectedPanics = 1;
}

TEST_F(HostTee, OpenHandlesFollowTheSharingRules)
{
    const Bytes id = {'s'};
    ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate), TEEC_SUCCESS);
    struct Case {
        uint32_t first, second;
        TEEC_Result expected;
    };
    const Case cases[] = {
        {kRead | kShareRead, kRead | kShareRead, TEEC_SUCCESS},
        {kRead, kRead | kShareRead, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead, kRead, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead, kWriteMeta, TEEC_ERROR_ACCESS_CONFLICT},
        {kRead | kShareRead | TEE_DATA_FLAG_SHARE_WRITE,
         TEE_DATA_FLAG_ACCESS_WRITE | kShareRead | TEE_DATA_FLAG_SHARE_WRITE, TEEC_SUCCESS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(storageCall(PROBE_OPEN_TWICE, id, c.first, c.second), c.expected)
            << std::hex << c.first << " then " << c.second;
}

TEST_F(HostTee, DamagedObjectFilesAreReportedAsCorrupt)
{
    const Bytes id = {'c'};
    const fs::path file = fs::path(m_root) / "storage" / kProbeFolder / "o-63";
    struct Case {
        const char *name;
        void (*damage)(const fs::path &);
    };
    const Case cases[] = {
        {"a flipped byte", [](const fs::path &f) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(20);
             io.put(char(0x7F));
         }},
        {"cut short", [](const fs::path &f) { fs::resize_file(f, fs::file_size(f) - 1); }},
        {"empty", [](const fs::path &f) { fs::resize_file(f, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(storageCall(PROBE_CREATE, id, kCreate, 0, Bytes(40, 9)), TEEC_SUCCESS);
        c.damage(file);
        EXPECT_EQ(storageCall(PROBE_OPEN_INFO, id, kRead), TEE_ERROR_CORRUPT_OBJECT);
    }
}

// ---- crypto ----

TEST_F(HostTee, AesCbcMatchesOpenssl)
{
    Bytes key(32), iv(16), plain(64);
    RAND_bytes(key.data(), 32);
    RAND_bytes(iv.data(), 16);
    RAND_bytes(plain.data(), 64);
    Bytes expected(64);
    int n = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), 64);
    EVP_CIPHER_CTX_free(ctx);

    auto run = [&](uint32_t mode, const Bytes &input, uint32_t split, size_t room, Bytes *out) {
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
    for (uint32_t split : {0u, 5u, 16u, 40u, 64u}) {
        SCOPED_TRACE(split);
        ASSERT_EQ(run(0, plain, split, 64, &out).first, TEEC_SUCCESS);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(run(1, expected, split, 64, &out).first, TEEC_SUCCESS);
        EXPECT_EQ(out, plain);
    }
    EXPECT_EQ(run(0, Bytes(24, 1), 24, 64, &out).first, TEEC_ERROR_BAD_PARAMETERS); // not whole blocks
    auto shortRoom = run(0, plain, 0, 63, &out);
    EXPECT_EQ(shortRoom.first, TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(shortRoom.second, 64u);
}

TEST_F(HostTee, DigestsMatchOpenssl)
{
    Bytes data(1000);
    RAND_bytes(data.data(), int(data.size()));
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
        out.resize(op.params[2].tmpref.size);
        EXPECT_EQ(out, expected);

        out.assign(n - 1, 0);
        memref(op, 2, out);
        EXPECT_EQ(invoke(PROBE_DIGEST, op), TEEC_ERROR_SHORT_BUFFER);
        EXPECT_EQ(op.params[2].tmpref.size, n);
    }
}

// ---- properties ----

TEST_F(HostTee, DeviceIdComesFromTheEnvironmentOrTheMachine)
{
    auto deviceId = [&](TEEC_Result *res) {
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
    setenv("TEE_HOST_DEVICE_ID", "12345678-9abc-def0-0102-030405060708", 1);
    TEEC_UUID id = deviceId(&res);
    ASSERT_EQ(res, TEEC_SUCCESS);
    EXPECT_EQ(id.timeLow, 0x12345678u);
    EXPECT_EQ(id.timeMid, 0x9abc);
    EXPECT_EQ(id.timeHiAndVersion, 0xdef0);
    EXPECT_EQ(Bytes(id.clockSeqAndNode, id.clockSeqAndNode + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    for (const char *absent : {"", "not-a-uuid"}) {
        setenv("TEE_HOST_DEVICE_ID", absent, 1);
        deviceId(&res);
        EXPECT_EQ(res, TEEC_ERROR_ITEM_NOT_FOUND) << absent;
    }
    unsetenv("TEE_HOST_DEVICE_ID");
    if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id on this machine";
    const TEEC_UUID first = deviceId(&res);
    ASSERT_EQ(res, TEEC_SUCCESS);
    const TEEC_UUID second = deviceId(&res);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0); // stable
}
