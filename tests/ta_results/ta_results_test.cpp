// The result codes of certta and sealta, through the TEE Client API and the client helper
// libraries only, so that the same program runs against the host TEE here and against
// OP-TEE's libteec on a device.
//
// Every test starts from empty storage. On the host TEE each test gets a storage folder of
// its own (TEE_HOST_STORAGE_DIR), and the host TEE's counters show that the TA leaked
// nothing and did not panic. Under OP-TEE the fixtures leave storage alone: the runner on
// the device starts each test by itself (--gtest_filter=Suite.Name) on a freshly emptied
// secure storage, since the normal world can neither read nor clear what is stored there.
#include <certta_ta.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sealta_ta.h>
#include <tee_client_api.h>
#ifndef TETHRA_TEE_CLIENT_OPTEE
#include <tee_host.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CertTemplate.h"
#include "CerttaClient.h"
#include "RsaKeyBlob.h"
#include "RsaTestKeys.h"
#include "SealtaSession.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

// Empty storage per test, and on the host TEE no leak and no panic by its end.
class FreshStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TETHRA_TEE_CLIENT_OPTEE
        ::setenv("TEE_HOST_STORAGE_DIR", (m_folder / "storage").c_str(), 1);
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
#endif
    }

    // Subclasses close their sessions first: a session still open would count as a leak.
    void TearDown() override {
#ifndef TETHRA_TEE_CLIENT_OPTEE
        // The TAs release everything on every path and never panic.
        EXPECT_EQ(teehost_leak_count(), m_leaks);
        EXPECT_EQ(teehost_panic_count(), m_panics);
        ::unsetenv("TEE_HOST_STORAGE_DIR");
#endif
    }

private:
#ifndef TETHRA_TEE_CLIENT_OPTEE
    testsupport::TempDir m_folder{"ta-results"};
    uint64_t m_panics = 0;
    uint64_t m_leaks = 0;
#endif
};

// ---------------------------------------------------------------------------------------
// certta

using certta::appendRecord;
using certta::Bytes;

const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

using testsupport::recordsOf;

Bytes blobFrom(const std::vector<Bytes>& records) {
    Bytes blob;
    for (const Bytes& r : records) appendRecord(blob, r);
    return blob;
}

Bytes withCount(Bytes blob, size_t recordIndex, uint32_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < recordIndex; ++i) {
        const uint32_t n =
            blob[pos] | blob[pos + 1] << 8 | blob[pos + 2] << 16 | uint32_t(blob[pos + 3]) << 24;
        pos += 4 + n;
    }
    for (int i = 0; i < 4; ++i) blob[pos + size_t(i)] = uint8_t(count >> (8 * i));
    return blob;
}

Bytes sha(const char* md, const std::string& message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
    out.resize(n);
    return out;
}

// RSASSA-PKCS1-v1_5 verification of a signature over digest, made with md, as a relying
// party holding only the PEM public key does it.
bool verifies(const std::string& publicPem, const Bytes& digest, const Bytes& signature,
              const char* md) {
    BIO* bio = BIO_new_mem_buf(publicPem.data(), int(publicPem.size()));
    KeyPtr key(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr;
    const bool ok =
        ctx && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) == 1 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();  // a refused signature leaves its reason queued
    return ok;
}

class CerttaResults : public FreshStorageTest {
protected:
    static void SetUpTestSuite() {
        if (s_issuer) return;
        s_issuer.reset(EVP_RSA_gen(2048));
        s_device.reset(EVP_RSA_gen(2048));
    }

    void SetUp() override {
        FreshStorageTest::SetUp();
        ASSERT_EQ(m_client.open(), TEEC_SUCCESS);
    }

    void TearDown() override {
        m_client.close();
        FreshStorageTest::TearDown();
    }

    TEEC_Result provisionWith(const Bytes& issuer, const Bytes& device) {
        return m_client.provision(issuer, device);
    }
    static Bytes blobOf(EVP_PKEY* key) { return certta::keyBlobFromKey(key); }

    bool provisioned() {
        bool yes = false;
        EXPECT_EQ(m_client.isProvisioned(&yes), TEEC_SUCCESS);
        return yes;
    }

    static inline KeyPtr s_issuer;
    static inline KeyPtr s_device;
    certta::CerttaClient m_client;
};

// Every command compares its parameter types exactly; the right types get past the check
// (an unprovisioned TA then answers with its own codes).
TEST_F(CerttaResults, ParameterTypesAreComparedExactly) {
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
        {CERT_CMD_MAKE_DEVICE_CERT, 0x0775,
         CERT_ERR_NO_ISSUER_KEY},  // right types, not provisioned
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
    for (const Case& c : cases) {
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

TEST_F(CerttaResults, MakeDeviceCertificateChecksItsParameterSizesFirst) {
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
        TEEC_CloseSession(&session);
        TEEC_FinalizeContext(&context);
    }
}

TEST_F(CerttaResults, SigningBeforeProvisioningReportsNoDeviceKeyWithSizeZero) {
    Bytes signature;
    EXPECT_EQ(m_client.sign(Bytes(32, 1), &signature), CERT_ERR_NO_DEVICE_KEY);
    EXPECT_EQ(signature.size(), 0u);
}

// Both keys are checked before either is stored: a refused key leaves the device as it
// was, unprovisioned or with its earlier keys.
TEST_F(CerttaResults, ARefusedKeyLeavesTheStoredKeysAsTheyWere) {
    EXPECT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{1, 2, 3}), CERT_ERR_BAD_DEVICE_KEY_BLOB);
    EXPECT_FALSE(provisioned()) << "the issuer key was stored beside a refused device key";
    Bytes signature;
    EXPECT_EQ(m_client.sign(Bytes(20, 0), &signature), CERT_ERR_NO_DEVICE_KEY);

    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(s_device.get())), TEEC_SUCCESS);
    const Bytes otherDevice = blobOf(s_issuer.get());
    EXPECT_EQ(provisionWith(Bytes{1, 2, 3}, otherDevice), CERT_ERR_BAD_ISSUER_KEY_BLOB);
    EXPECT_EQ(provisionWith(otherDevice, Bytes{1, 2, 3}), CERT_ERR_BAD_DEVICE_KEY_BLOB);
    EXPECT_TRUE(provisioned());
    const Bytes digest(32, 7);
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_TRUE(verifies(certta::publicKeyPem(s_device.get()), digest, signature, "SHA256"))
        << "the device key changed";
}

// A device key that is not RSA-2048 with exponent 65537 does not fit the template's public
// key: provisioning refuses it, and the issuer key beside it is not stored either.
TEST_F(CerttaResults, ADeviceKeyThatDoesNotFitTheTemplateIsRefused) {
    struct Case {
        int bits;
        unsigned exponent;
        uint32_t expected;
    };
    const Case cases[] = {{2048, 3, CERT_ERR_BAD_DEVICE_KEY_BLOB},
                          {1024, 65537, CERT_ERR_BAD_DEVICE_KEY_BLOB},
                          {2047, 65537, CERT_ERR_BAD_DEVICE_KEY_BLOB},
                          {2048, 65537, TEEC_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, exponent " + std::to_string(c.exponent));
        const testsupport::EvpKeyPtr device = testsupport::rsaKey(c.bits, c.exponent);
        ASSERT_TRUE(device);
        EXPECT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(device.get())), c.expected);
        EXPECT_EQ(provisioned(), c.expected == TEEC_SUCCESS);
    }
    // A fitting key goes on to the template.
    Bytes notATemplate(400, 0);
    EXPECT_EQ(m_client.makeDeviceCert("00:11:22:33:44:55", &notATemplate),
              CERT_ERR_TEMPLATE_SIGNATURE);
}

// Key blobs as the issuer's and as the device's parameter: accepted ones sign, refused
// ones give the bad-blob code of their parameter.
TEST_F(CerttaResults, KeyBlobParsing) {
    const Bytes good = blobOf(s_device.get());
    const std::vector<Bytes> records = recordsOf(good);
    KeyPtr large(EVP_RSA_gen(3072));

    auto modifiedRecords = [&](size_t index, auto change) {
        std::vector<Bytes> r = records;
        change(r[index]);
        return blobFrom(r);
    };
    Bytes emptyEighth;
    for (size_t i = 0; i < 7; ++i) appendRecord(emptyEighth, records[i]);
    appendRecord(emptyEighth, {});  // the last count field ends the blob

    enum Outcome { kSigns, kRefused };
    struct Case {
        const char* name;
        Bytes blob;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a 256-byte modulus, 2048 bits", good, kSigns},
        {"trailing bytes after the eighth record",
         [&] {
             Bytes b = good;
             b.insert(b.end(), {9, 9, 9});
             return b;
         }(),
         kSigns},
        // The object's size counts the leading zero: 2056 bits, more than certta takes.
        {"a modulus record with a leading zero byte",
         modifiedRecords(0, [](Bytes& m) { m.insert(m.begin(), 0); }), kRefused},
        {"an empty eighth record", emptyEighth, kRefused},
        {"one byte missing", Bytes(good.begin(), good.end() - 1), kRefused},
        {"only a count field", Bytes{1, 0, 0, 0}, kRefused},
        {"a count field of 0xFFFFFFFF", withCount(good, 0, 0xFFFFFFFFu), kRefused},
        {"a count that wraps a 32-bit position", withCount(good, 3, 0xFFFFFFFCu), kRefused},
        {"a record longer than the modulus",
         modifiedRecords(2, [](Bytes& d) { d.insert(d.begin(), 2, 0); }), kRefused},
        {"a prime that does not belong to the key",
         modifiedRecords(3, [](Bytes& p) { p.back() ^= 2; }), kRefused},
        // Signing uses the CRT values only.
        {"a zero private exponent", modifiedRecords(2, [](Bytes& d) { d.assign(1, 0); }), kSigns},
        {"a 3072-bit key, which could never sign", blobOf(large.get()), kRefused},
        {"a 64-bit modulus", modifiedRecords(0, [](Bytes& m) { m.resize(8); }), kRefused},
    };
    const Bytes issuer = blobOf(s_issuer.get());
    // An empty device blob asks for a generated key, so only the issuer's can be empty.
    EXPECT_EQ(provisionWith(Bytes{}, good), CERT_ERR_BAD_ISSUER_KEY_BLOB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool accepted = c.outcome != kRefused;
        EXPECT_EQ(provisionWith(c.blob, good),
                  accepted ? TEEC_SUCCESS : CERT_ERR_BAD_ISSUER_KEY_BLOB);
        EXPECT_EQ(provisionWith(issuer, c.blob),
                  accepted ? TEEC_SUCCESS : CERT_ERR_BAD_DEVICE_KEY_BLOB);
        if (!accepted) continue;
        const Bytes digest = sha("SHA256", c.name);
        Bytes signature;
        ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
        EXPECT_TRUE(verifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
    }
}

TEST_F(CerttaResults, SigningFailuresAreReportedAsSignError) {
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(s_device.get())), TEEC_SUCCESS);
    struct Case {
        size_t inputSize;
        size_t outputCapacity;
    };
    const Case cases[] = {{33, 256}, {0, 256}, {19, 256}, {21, 256}, {52, 256}, {32, 255}, {20, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputSize) + " bytes in, room for " +
                     std::to_string(c.outputCapacity));
        Bytes signature;
        EXPECT_EQ(m_client.sign(Bytes(c.inputSize, 7), &signature, c.outputCapacity),
                  CERT_ERR_SIGN);
    }
}

// Keys the TEE would store but that certta could not sign with, or not sign right with:
// CRT values that do not belong to the modulus (every signature would end the TA), sizes
// other than 2048 bits, an exponent of 1, a device key whose exponent is not the
// template's. Each is refused before anything is stored: an unprovisioned device stays
// unprovisioned, a provisioned one keeps signing with its old key.
TEST_F(CerttaResults, KeysThatWouldBreakSigningAreRefused) {
    const std::vector<Bytes> device = recordsOf(blobOf(s_device.get()));
    auto changed = [&](auto change) {
        std::vector<Bytes> r = device;
        change(r);
        return blobFrom(r);
    };
    // 1 as a big-endian number of the given record.
    auto one = [](Bytes& record) { record.assign(1, 1); };
    KeyPtr small(EVP_RSA_gen(1024));
    const std::vector<Bytes> tiny = testsupport::smallRsaKeyNumbers(384);
    ASSERT_EQ(tiny.size(), 8u);
    const testsupport::EvpKeyPtr exponent3 = testsupport::rsaKey(2048, 3);

    enum Role { kEither, kDeviceOnly };
    struct Case {
        const char* name;
        Bytes blob;
        Role role;
    };
    const Case cases[] = {
        {"dP changed", changed([](std::vector<Bytes>& r) { r[5].back() ^= 2; }), kEither},
        {"q changed", changed([](std::vector<Bytes>& r) { r[4].back() ^= 2; }), kEither},
        {"p and q swapped, qInv kept", changed([](std::vector<Bytes>& r) {
             std::swap(r[3], r[4]);
             std::swap(r[5], r[6]);
         }),
         kEither},
        {"1024 bits", blobOf(small.get()), kEither},
        {"384 bits", blobFrom(tiny), kEither},
        {"e = 1 (d, dP and dQ 1 too, so the CRT values fit)", changed([&](std::vector<Bytes>& r) {
             one(r[1]);
             one(r[2]);
             one(r[5]);
             one(r[6]);
         }),
         kEither},
        {"a device key with e = 3", blobOf(exponent3.get()), kDeviceOnly},
    };
    const Bytes issuer = blobOf(s_issuer.get());
    const Bytes good = blobOf(s_device.get());
    auto refuseAll = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.role == kEither) {
                EXPECT_EQ(provisionWith(c.blob, good), CERT_ERR_BAD_ISSUER_KEY_BLOB);
            }
            EXPECT_EQ(provisionWith(issuer, c.blob), CERT_ERR_BAD_DEVICE_KEY_BLOB);
        }
    };

    refuseAll();
    EXPECT_FALSE(provisioned());
    ASSERT_EQ(provisionWith(issuer, good), TEEC_SUCCESS);
    refuseAll();
    EXPECT_TRUE(provisioned());
    const Bytes digest = sha("SHA256", "still the old key");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_TRUE(verifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
}

// Certificates from templates, with the issuer's CA certificate (CN "Test Issuer").
class CerttaTemplates : public CerttaResults {
protected:
    void SetUp() override {
        CerttaResults::SetUp();
        if (!s_issuerCert) s_issuerCert = testsupport::issuerCertificate(s_issuer.get());
        ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(s_device.get())), TEEC_SUCCESS);
    }

    static Bytes makeTemplate() {
        certta::TemplateRequest request;
        request.issuerKey = s_issuer.get();
        request.issuerCert = s_issuerCert.get();
        request.organization = "Tethra test devices";
        request.notBefore = std::time(nullptr) - 3600;
        request.notAfter = std::time(nullptr) + 3650L * 24 * 3600;
        Bytes der;
        std::string error;
        EXPECT_TRUE(certta::makeTemplate(request, &der, &error)) << error;
        return der;
    }

    // Signs bytes 4..L-277 with SHA-256 into the last 256 bytes, as an issuer would.
    static Bytes signedBy(Bytes cert, EVP_PKEY* key) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 256;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, cert.data() + cert.size() - 256, &length, cert.data() + 4,
                       cert.size() - 280);
        EVP_MD_CTX_free(ctx);
        return cert;
    }

    static inline testsupport::CertPtr s_issuerCert;
};

// A template certta refuses comes back byte for byte as it was sent, and with no issuer
// signature in it that was not sent: a refused call must never sign with the issuer key,
// or anyone could make certificates in the issuer's name (such as a CA of their own).
TEST_F(CerttaTemplates, RefusedTemplatesComeBackAsSentWithNoIssuerSignature) {
    const Bytes templ = makeTemplate();
    ASSERT_GT(templ.size(), 280u);
    KeyPtr attacker(EVP_RSA_gen(2048));
    const testsupport::CertPtr attackerCa = testsupport::caCertificate(
        attacker.get(), "Attacker CA", X509_get_subject_name(s_issuerCert.get()), attacker.get());

    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"signed by another key", signedBy(templ, attacker.get())},
        {"one to-be-signed byte changed after the issuer signed",
         [&] {
             Bytes t = templ;
             t[40] ^= 0x01;
             return t;
         }()},
        {"signature zeroed",
         [&] {
             Bytes t = templ;
             std::fill(t.end() - 256, t.end(), 0);
             return t;
         }()},
        {"the attacker's CA certificate in the issuer's name",
         testsupport::derOf(attackerCa.get())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.sent;
        Bytes echo;
        EXPECT_EQ(m_client.makeDeviceCert("00:11:22:33:44:55", &buffer, &echo),
                  CERT_ERR_TEMPLATE_SIGNATURE);
        EXPECT_EQ(buffer, c.sent);
        EXPECT_EQ(testsupport::issuerSignatureIn(buffer, s_issuer.get()),
                  testsupport::issuerSignatureIn(c.sent, s_issuer.get()));
        EXPECT_EQ(echo, Bytes(200, 0));
    }
}

// A client whose second thread rewrites the template in its registered shared memory
// while certta works on it: certta checks, patches and signs its own copy, so each call
// either is refused (the copy was taken mid-change) or gives the one certificate of the
// template as it was signed. The thread only touches the to-be-signed part, so the last
// 256 bytes show what certta signed: never anything else.
TEST_F(CerttaTemplates, ATemplateRewrittenDuringTheCallIsNeverSigned) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the client races certta over its memory on purpose";
#endif
    const Bytes templ = makeTemplate();
    Bytes reference = templ;
    ASSERT_EQ(m_client.makeDeviceCert("00:11:22:33:44:55", &reference), TEEC_SUCCESS);
    const Bytes templateSignature(templ.end() - 256, templ.end());
    const Bytes certificateSignature(reference.end() - 256, reference.end());
    // A byte of the issuer's name in the to-be-signed part, outside every placeholder.
    const char name[] = "Test Issuer";
    const auto at = std::search(templ.begin(), templ.end() - 276, name, name + sizeof name - 1);
    ASSERT_NE(at, templ.end() - 276);
    const size_t flipAt = size_t(at - templ.begin()) + 2;

    TEEC_Context context;
    TEEC_Session session;
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
    ASSERT_EQ(TEEC_OpenSession(&context, &session, &kCerttaUuid, TEEC_LOGIN_PUBLIC, nullptr,
                               nullptr, nullptr),
              TEEC_SUCCESS);
    TEEC_SharedMemory shared{};
    shared.size = templ.size();
    shared.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    ASSERT_EQ(TEEC_AllocateSharedMemory(&context, &shared), TEEC_SUCCESS);
    auto* bytes = static_cast<volatile uint8_t*>(shared.buffer);

    const int kRounds = 300;
    int certificates = 0, refusals = 0, others = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::memcpy(shared.buffer, templ.data(), templ.size());
        char mac[] = "00:11:22:33:44:55";
        Bytes echo(200, 0);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_WHOLE,
                                         TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
        op.params[0].tmpref = {mac, 17};
        op.params[1].memref = {&shared, 0, 0};
        op.params[2].tmpref = {echo.data(), echo.size()};
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            // Bounded: a call that never returns must not keep this thread for ever.
            for (long i = 0; i < 200000000L && !stop.load(std::memory_order_relaxed); ++i)
                bytes[flipAt] = uint8_t(bytes[flipAt] ^ 0x20);
        });
        const TEEC_Result res =
            TEEC_InvokeCommand(&session, CERT_CMD_MAKE_DEVICE_CERT, &op, nullptr);
        stop = true;
        flipper.join();
        const uint8_t* result = static_cast<const uint8_t*>(shared.buffer);
        const Bytes signature(result + templ.size() - 256, result + templ.size());
        if (res == TEEC_SUCCESS && signature == certificateSignature) {
            ++certificates;
        } else if (res == CERT_ERR_TEMPLATE_SIGNATURE && signature == templateSignature) {
            ++refusals;
        } else {
            ++others;
            ADD_FAILURE()
                << "round " << round << ": result 0x" << std::hex << res
                << " with a signature that is neither the template's nor its certificate's";
        }
    }
    std::printf(
        "rewritten template: %d rounds, %d certificates of the signed template, "
        "%d refused, %d other\n",
        kRounds, certificates, refusals, others);
    TEEC_ReleaseSharedMemory(&shared);
    TEEC_CloseSession(&session);
    TEEC_FinalizeContext(&context);
}

// ---------------------------------------------------------------------------------------
// sealta

using sealtasupport::pattern;
using sealtasupport::SealtaSession;

class SealtaResults : public FreshStorageTest {
protected:
    void SetUp() override {
        FreshStorageTest::SetUp();
        session = std::make_unique<SealtaSession>();
        ASSERT_TRUE(session->opened());
    }
    void TearDown() override {
        session.reset();
        FreshStorageTest::TearDown();
    }

    std::unique_ptr<SealtaSession> session;
};

TEST_F(SealtaResults, RefusalsAndTheirCodes) {
    // Before anything was sealed there is no key, and unsealing does not make one.
    EXPECT_EQ(session->unseal(pattern(32, 1)).code, TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(session->unseal(pattern(32, 1)).code, TEEC_ERROR_ITEM_NOT_FOUND);
    const Bytes sealed16 = session->seal(pattern(16, 1)).out;
    ASSERT_EQ(sealed16.size(), 48u);

    const uint32_t otherTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                                                 TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    struct Case {
        const char* what;
        SealtaSession::Result result;
        TEEC_Result code;
        std::size_t size;  // what the output size says afterwards
    };
    const Case cases[] = {
        {"seal nothing", session->seal({}, 64), TEEC_ERROR_BAD_PARAMETERS, 64},
        {"seal with a = 0", session->invoke(SEAL_CMD_SEAL, pattern(4, 1), 0, 64),
         TEEC_ERROR_NOT_IMPLEMENTED, 64},
        {"seal 16 into 47", session->seal(pattern(16, 1), 47), TEEC_ERROR_SHORT_BUFFER, 47},
        {"other parameter types", session->invoke(SEAL_CMD_SEAL, pattern(4, 1), 1, 64, otherTypes),
         TEEC_ERROR_BAD_PARAMETERS, 64},
        {"unknown command", session->invoke(2, pattern(4, 1), 1, 64), TEEC_ERROR_BAD_PARAMETERS,
         64},
        {"unseal 31 bytes", session->unseal(pattern(31, 1)), TEEC_ERROR_BAD_PARAMETERS, 31},
        {"unseal 40 bytes (not whole blocks)", session->unseal(pattern(40, 1)),
         TEEC_ERROR_BAD_PARAMETERS, 40},
        {"unseal into too little room", session->invoke(SEAL_CMD_UNSEAL, sealed16, 1, 20),
         TEEC_ERROR_SHORT_BUFFER, 32},  // the room the decryption needs
        {"unseal 271 foreign bytes", session->unseal(pattern(271, 1), 0), TEEC_ERROR_GENERIC, 271},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.code, c.code) << c.what;
        EXPECT_EQ(c.result.size, c.size) << c.what;
    }
}

// Every padding the decryption can give, reached without knowing the key: a one-block blob
// decrypts to D(C1) xor IV, so replacing the IV by IV xor P1 xor T makes it decrypt to T.
// Only 1 to 16 bytes of their own value are padding.
TEST_F(SealtaResults, BadPaddingIsABadFormat) {
    const Bytes data(15, 0x41);
    const SealtaSession::Result sealed = session->seal(data);
    ASSERT_EQ(sealed.code, TEEC_SUCCESS);
    ASSERT_EQ(sealed.out.size(), 32u);  // IV, then one block
    Bytes p1 = data;
    p1.push_back(0x01);

    struct Case {
        const char* what;
        Bytes lastBytes;  // the end of the 16-byte block it decrypts to
        TEEC_Result code;
        std::size_t size;
    };
    const Case cases[] = {
        {"0x03 x3", {0x01, 0x03, 0x03, 0x03}, TEEC_SUCCESS, 13},
        {"0x10 x16", Bytes(16, 0x10), TEEC_SUCCESS, 0},
        {"0x11", {0x11}, TEEC_ERROR_BAD_FORMAT, 0},
        {"0x00", {0x00}, TEEC_ERROR_BAD_FORMAT, 0},
        {"0x03 after other bytes", {0x01, 0x02, 0x03}, TEEC_ERROR_BAD_FORMAT, 0},
    };
    for (const Case& c : cases) {
        Bytes target(16 - c.lastBytes.size(), 0x41);
        target.insert(target.end(), c.lastBytes.begin(), c.lastBytes.end());
        Bytes blob = sealed.out;
        for (std::size_t i = 0; i < 16; ++i)
            blob[i] ^= static_cast<unsigned char>(p1[i] ^ target[i]);
        const SealtaSession::Result r = session->unseal(blob);
        EXPECT_EQ(r.code, c.code) << c.what;
        if (c.code == TEEC_SUCCESS) {
            EXPECT_EQ(r.out, Bytes(target.begin(), target.begin() + long(c.size))) << c.what;
        }
    }
}

// A blob that does not unseal leaves the caller's output buffer as it was: nothing of its
// decryption gets out. The sealed form has no MAC, so a changed blob is refused only when
// its padding comes out wrong; when a change happens to leave right padding (about 1 in
// 256) the blob unseals, and the row is tried again on a fresh seal.
TEST_F(SealtaResults, RefusedBlobsLeaveTheOutputAsItWas) {
    const Bytes data = pattern(40, 3);  // two blocks of data, one with 8 bytes of padding
    // AES-256-CBC under a key of another device's, with PKCS#7 padding.
    auto sealedElsewhere = [&](const Bytes&) {
        unsigned char key[32], iv[16];
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        Bytes blob(iv, iv + sizeof iv);
        blob.resize(16 + data.size() + 16);
        int n = 0, tail = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, blob.data() + 16, &n, data.data(), int(data.size()));
        EVP_EncryptFinal_ex(ctx, blob.data() + 16 + n, &tail);
        EVP_CIPHER_CTX_free(ctx);
        blob.resize(16 + size_t(n + tail));
        return blob;
    };
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> change;
    };
    const Case cases[] = {
        {"last block changed",
         [](Bytes blob) {
             blob[blob.size() - 9] ^= 0x5A;
             return blob;
         }},
        {"a block dropped",
         [](Bytes blob) {
             blob.resize(blob.size() - 16);
             return blob;
         }},
        {"a block appended",
         [](Bytes blob) {
             const Bytes block = pattern(16, 9);
             blob.insert(blob.end(), block.begin(), block.end());
             return blob;
         }},
        {"another device's blob", sealedElsewhere},
    };
    const unsigned char kFill = 0xA5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool refused = false;
        for (int attempt = 0; attempt < 8 && !refused; ++attempt) {
            const SealtaSession::Result sealed = session->seal(data);
            ASSERT_EQ(sealed.code, TEEC_SUCCESS);
            const Bytes blob = c.change(sealed.out);
            const SealtaSession::Result r = session->invoke(SEAL_CMD_UNSEAL, blob, 1, blob.size(),
                                                            sealtasupport::kParamTypes, kFill);
            if (r.code == TEEC_SUCCESS) continue;  // right padding by chance
            refused = true;
            EXPECT_EQ(r.code, TEEC_ERROR_BAD_FORMAT);
            EXPECT_EQ(r.out, Bytes(blob.size(), kFill)) << "the output buffer was written";
        }
        EXPECT_TRUE(refused) << "unsealed on every attempt";
    }
}

}  // namespace
