// certta through the TEE Client API, as a normal-world client uses it.
#include "CerttaFixture.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace certta_test;
using certta::appendRecord;

namespace {

const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

// The eight records of a key's blob, to build damaged blobs from.
std::vector<Bytes> recordsOf(const Bytes &blob)
{
    std::vector<Bytes> records;
    size_t pos = 0;
    while (pos + 4 <= blob.size() && records.size() < 8) {
        const uint32_t n = blob[pos] | blob[pos + 1] << 8 | blob[pos + 2] << 16 |
                           uint32_t(blob[pos + 3]) << 24;
        records.emplace_back(blob.begin() + long(pos + 4), blob.begin() + long(pos + 4 + n));
        pos += 4 + n;
    }
    return records;
}

Bytes blobFrom(const std::vector<Bytes> &records)
{
    Bytes blob;
    for (const Bytes &r : records) appendRecord(blob, r);
    return blob;
}

Bytes withCount(Bytes blob, size_t recordIndex, uint32_t count)
{
    size_t pos = 0;
    for (size_t i = 0; i < recordIndex; ++i) {
        const uint32_t n = blob[pos] | blob[pos + 1] << 8 | blob[pos + 2] << 16 |
                           uint32_t(blob[pos + 3]) << 24;
        pos += 4 + n;
    }
    for (int i = 0; i < 4; ++i) blob[pos + size_t(i)] = uint8_t(count >> (8 * i));
    return blob;
}

} // namespace

TEST(CerttaHeader, CarriesTheFlagsAndPropertiesOfItsHeaderDefines)
{
    teehost_ta_info info{};
    ASSERT_EQ(teehost_ta_header(&kCerttaUuid, &info), TEEC_SUCCESS);
    EXPECT_EQ(info.flags, 0x0000000Bu);
    EXPECT_EQ(info.stackSize, 4096u);
    EXPECT_EQ(info.dataSize, 32768u);
    const std::pair<const char *, const char *> properties[] = {
        {"gpd.ta.singleInstance", "false"},  {"gpd.ta.multiSession", "true"},
        {"gpd.ta.instanceKeepAlive", "false"}, {"gpd.ta.dataSize", "32768"},
        {"gpd.ta.stackSize", "2048"},        {"gpd.ta.version", "Undefined version"},
        {"gpd.ta.description", "Undefined description"},
    };
    for (auto [name, value] : properties) {
        char text[64];
        ASSERT_EQ(teehost_ta_property(&kCerttaUuid, name, text, sizeof text), TEEC_SUCCESS) << name;
        EXPECT_STREQ(text, value) << name;
    }
}

// Every command compares its parameter types exactly; the right types get past the check
// (an unprovisioned TA then answers with its own codes).
TEST_F(CerttaTest, ParameterTypesAreComparedExactly)
{
    struct Case {
        uint32_t command;
        uint32_t types;
        uint32_t expected;
    };
    const Case cases[] = {
        {CERT_CMD_SIGN, 0x0655, CERT_ERR_NO_DEVICE_KEY},
        {CERT_CMD_SIGN, 0x0065, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_SIGN, 0x0755, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_SIGN, 0x0555, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_SIGN, 0x5655, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_SIGN, 0x0000, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_MAKE_DEVICE_CERT, 0x0775, CERT_ERR_NO_ISSUER_KEY},  // right types, not provisioned
        {CERT_CMD_MAKE_DEVICE_CERT, 0x0655, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_PROVISION_KEYS, 0x0055, CERT_ERR_BAD_ISSUER_KEY_BLOB},
        {CERT_CMD_PROVISION_KEYS, 0x0056, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_PROVISION_KEYS, 0x0075, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_PROVISION_KEYS, 0x0555, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_PROVISION_KEYS, 0x0005, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_IS_PROVISIONED, 0x0002, TEEC_SUCCESS},
        {CERT_CMD_IS_PROVISIONED, 0x0003, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_IS_PROVISIONED, 0x0001, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_IS_PROVISIONED, 0x0022, TEEC_ERROR_BAD_PARAMETERS},
        {CERT_CMD_IS_PROVISIONED, 0x0000, TEEC_ERROR_BAD_PARAMETERS},
        {2, 0x0000, TEEC_ERROR_BAD_PARAMETERS},
        {98, 0x0055, TEEC_ERROR_BAD_PARAMETERS},
        {101, 0x0002, TEEC_ERROR_BAD_PARAMETERS},
    };
    TEEC_Context context;
    TEEC_Session session;
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
    ASSERT_EQ(TEEC_OpenSession(&context, &session, &kCerttaUuid, TEEC_LOGIN_PUBLIC, nullptr,
                               nullptr, nullptr),
              TEEC_SUCCESS);
    for (const Case &c : cases) {
        std::vector<uint8_t> buffers[4];
        TEEC_Operation op{};
        op.paramTypes = c.types;
        for (int i = 0; i < 4; ++i) {
            const uint32_t t = TEEC_PARAM_TYPE_GET(c.types, i);
            if (t >= TEEC_MEMREF_TEMP_INPUT) {
                buffers[i].assign(i == 0 ? 17 : 300, 0);
                op.params[i].tmpref.buffer = buffers[i].data();
                op.params[i].tmpref.size = buffers[i].size();
            }
        }
        uint32_t origin = 0;
        EXPECT_EQ(TEEC_InvokeCommand(&session, c.command, &op, &origin), c.expected)
            << "command " << c.command << " types 0x" << std::hex << c.types;
        EXPECT_EQ(origin, uint32_t(TEEC_ORIGIN_TRUSTED_APP));
    }
    TEEC_CloseSession(&session);
    TEEC_FinalizeContext(&context);
}

TEST_F(CerttaTest, MakeDeviceCertificateChecksItsParameterSizesFirst)
{
    for (auto [macSize, outSize] : {std::pair{16, 200}, {18, 200}, {17, 199}}) {
        Bytes mac(size_t(macSize), 'a'), templ(400, 0), out(size_t(outSize), 0);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INOUT,
                                         TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
        op.params[0].tmpref = {mac.data(), mac.size()};
        op.params[1].tmpref = {templ.data(), templ.size()};
        op.params[2].tmpref = {out.data(), out.size()};
        TEEC_Context context;
        TEEC_Session session;
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
        ASSERT_EQ(TEEC_OpenSession(&context, &session, &kCerttaUuid, 0, nullptr, nullptr, nullptr),
                  TEEC_SUCCESS);
        EXPECT_EQ(TEEC_InvokeCommand(&session, CERT_CMD_MAKE_DEVICE_CERT, &op, nullptr),
                  TEEC_ERROR_BAD_PARAMETERS);
        TEEC_FinalizeContext(&context); // also closes the session
    }
}

TEST_F(CerttaTest, SigningBeforeProvisioningReportsNoDeviceKeyWithSizeZero)
{
    Bytes signature;
    EXPECT_EQ(m_client.sign(Bytes(32, 1), &signature), CERT_ERR_NO_DEVICE_KEY);
    EXPECT_EQ(signature.size(), 0u);
}

TEST_F(CerttaTest, ProvisioningMakesTheDeviceProvisionedAndReplacesBothKeys)
{
    EXPECT_FALSE(provisioned());
    provision();
    EXPECT_TRUE(provisioned());

    // Provisioning again replaces the device key: signatures follow the new key.
    KeyPtr other(EVP_RSA_gen(2048));
    ASSERT_EQ(provisionWith(blobOf(s_device.get()), blobOf(other.get())), TEEC_SUCCESS);
    const Bytes digest = sha("SHA256", "replaced");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(other.get()), digest, signature, "sha256"));
    EXPECT_FALSE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
}

TEST_F(CerttaTest, ADeviceKeyFailureLeavesTheNewIssuerKeyStored)
{
    EXPECT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{1, 2, 3}), CERT_ERR_BAD_DEVICE_KEY_BLOB);
    EXPECT_TRUE(provisioned());
    Bytes signature;
    EXPECT_EQ(m_client.sign(Bytes(20, 0), &signature), CERT_ERR_NO_DEVICE_KEY);
}

// Key blobs as the issuer's and as the device's parameter: accepted ones sign, refused
// ones give the bad-blob code of their parameter.
TEST_F(CerttaTest, KeyBlobParsing)
{
    const Bytes good = blobOf(s_device.get());
    const std::vector<Bytes> records = recordsOf(good);
    KeyPtr large(EVP_RSA_gen(3072));
    KeyPtr small(EVP_RSA_gen(1024));

    auto modifiedRecords = [&](size_t index, auto change) {
        std::vector<Bytes> r = records;
        change(r[index]);
        return blobFrom(r);
    };
    Bytes emptyEighth;
    for (size_t i = 0; i < 7; ++i) appendRecord(emptyEighth, records[i]);
    appendRecord(emptyEighth, {}); // the last count field ends the blob

    struct Case {
        const char *name;
        Bytes blob;
        bool accepted;
    };
    const Case cases[] = {
        {"a 256-byte modulus, 2048 bits", good, true},
        {"trailing bytes after the eighth record", [&] { Bytes b = good; b.insert(b.end(), {9, 9, 9}); return b; }(), true},
        {"a modulus record with a leading zero byte",
         modifiedRecords(0, [](Bytes &m) { m.insert(m.begin(), 0); }), true},
        {"an empty eighth record", emptyEighth, false},
        {"one byte missing", Bytes(good.begin(), good.end() - 1), false},
        {"only a count field", Bytes{1, 0, 0, 0}, false},
        {"a count field of 0xFFFFFFFF", withCount(good, 0, 0xFFFFFFFFu), false},
        {"a count that wraps a 32-bit position", withCount(good, 3, 0xFFFFFFFCu), false},
        {"a record longer than the modulus",
         modifiedRecords(2, [](Bytes &d) { d.insert(d.begin(), 2, 0); }), false},
        {"a prime that does not belong to the key",
         modifiedRecords(3, [](Bytes &p) { p.back() ^= 2; }), false},
        {"a zero private exponent", modifiedRecords(2, [](Bytes &d) { d.assign(1, 0); }), false},
        {"a 3072-bit key, which could never sign", blobOf(large.get()), false},
        {"a 64-bit modulus", modifiedRecords(0, [](Bytes &m) { m.resize(8); }), false},
    };
    const Bytes issuer = blobOf(s_issuer.get());
    // An empty device blob asks for a generated key, so only the issuer's can be empty.
    EXPECT_EQ(provisionWith(Bytes{}, good), CERT_ERR_BAD_ISSUER_KEY_BLOB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(provisionWith(c.blob, good), c.accepted ? TEEC_SUCCESS : CERT_ERR_BAD_ISSUER_KEY_BLOB);
        EXPECT_EQ(provisionWith(issuer, c.blob), c.accepted ? TEEC_SUCCESS : CERT_ERR_BAD_DEVICE_KEY_BLOB);
        if (!c.accepted) continue;
        const Bytes digest = sha("SHA256", c.name);
        Bytes signature;
        ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
        EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
    }
}

TEST_F(CerttaTest, GeneratedDeviceKeyIs2048BitsAndSigns)
{
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{}), TEEC_SUCCESS);
    Bytes modulus, exponent;
    ASSERT_EQ(certta::devicePublicKey(&modulus, &exponent), TEEC_SUCCESS);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_GE(modulus[0], 0x80); // a full 2048-bit modulus
    EXPECT_EQ(exponent, (Bytes{0x01, 0x00, 0x01}));
    const Bytes digest = sha("SHA256", "generated");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(modulus, exponent), digest, signature, "sha256"));

    // Each generation makes a new key.
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{}), TEEC_SUCCESS);
    Bytes again, unused;
    ASSERT_EQ(certta::devicePublicKey(&again, &unused), TEEC_SUCCESS);
    EXPECT_NE(again, modulus);
}

TEST_F(CerttaTest, SignsDigestsAndDigestInfosVerifiedByOpenssl)
{
    provision();
    const Bytes sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const std::string pem = certta::publicKeyPem(s_device.get());
    struct Case {
        const char *md;
        Bytes prefix;
    };
    const Case cases[] = {{"sha1", {}}, {"sha1", sha1Prefix}, {"sha256", {}}, {"sha256", sha256Prefix}};
    for (const Case &c : cases) {
        const Bytes digest = sha(c.md, "message");
        Bytes input = c.prefix;
        input.insert(input.end(), digest.begin(), digest.end());
        SCOPED_TRACE(std::to_string(input.size()) + "-byte input");
        Bytes signature;
        ASSERT_EQ(m_client.sign(input, &signature, 300), TEEC_SUCCESS);
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(opensslVerifies(pem, digest, signature, c.md));

        // The prefix is skipped, not checked.
        if (!c.prefix.empty()) {
            Bytes garbage(c.prefix.size(), 0xEE);
            garbage.insert(garbage.end(), digest.begin(), digest.end());
            Bytes same;
            ASSERT_EQ(m_client.sign(garbage, &same), TEEC_SUCCESS);
            EXPECT_EQ(same, signature);
        }
    }
}

TEST_F(CerttaTest, SigningFailuresAreReportedAsSignError)
{
    provision();
    struct Case {
        size_t inputSize;
        size_t outputCapacity;
    };
    const Case cases[] = {{33, 256}, {0, 256}, {19, 256}, {21, 256}, {52, 256}, {32, 255}, {20, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.inputSize) + " bytes in, room for " + std::to_string(c.outputCapacity));
        Bytes signature;
        EXPECT_EQ(m_client.sign(Bytes(c.inputSize, 7), &signature, c.outputCapacity), CERT_ERR_SIGN);
    }
}

// A key shorter than 2048 bits still gives 256 bytes: its signature behind zeros.
TEST_F(CerttaTest, ShortKeySignatureIsRightAlignedIn256Bytes)
{
    KeyPtr small(EVP_RSA_gen(1024));
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(small.get())), TEEC_SUCCESS);
    const Bytes digest = sha("SHA256", "short key");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(Bytes(signature.begin(), signature.begin() + 128), Bytes(128, 0));
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(small.get()), digest,
                                Bytes(signature.begin() + 128, signature.end()), "sha256"));
}

TEST_F(CerttaTest, SessionsShareTheStoredKeys)
{
    certta::CerttaClient second;
    ASSERT_EQ(second.open(), TEEC_SUCCESS);
    provision();
    bool yes = false;
    ASSERT_EQ(second.isProvisioned(&yes), TEEC_SUCCESS);
    EXPECT_TRUE(yes);
    Bytes a, b;
    const Bytes digest = sha("SHA1", "shared");
    ASSERT_EQ(m_client.sign(digest, &a), TEEC_SUCCESS);
    ASSERT_EQ(second.sign(digest, &b), TEEC_SUCCESS);
    EXPECT_EQ(a, b);
}

// Several client threads at once: each session is its own TA instance, all reading the
// shared key objects.
TEST_F(CerttaTest, ConcurrentSessionsSignTheSame)
{
    provision();
    const Bytes digest = sha("SHA256", "concurrent");
    Bytes expected;
    ASSERT_EQ(m_client.sign(digest, &expected), TEEC_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                certta::CerttaClient client;
                Bytes signature;
                if (client.open() == TEEC_SUCCESS && client.sign(digest, &signature) == TEEC_SUCCESS &&
                    signature == expected)
                    good++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
}
