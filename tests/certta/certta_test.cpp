// certta through the TEE Client API, as a normal-world client uses it.
#include <tee_api_defines.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CerttaFixture.h"
#include "HostStorage.h"

using namespace certta_test;

namespace {

const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

}  // namespace

TEST(CerttaHeader, CarriesTheFlagsAndPropertiesOfItsHeaderDefines) {
    teehost_ta_info info{};
    ASSERT_EQ(teehost_ta_header(&kCerttaUuid, &info), TEEC_SUCCESS);
    EXPECT_EQ(info.flags, 0x0000000Bu);
    EXPECT_EQ(info.stackSize, 4096u);
    EXPECT_EQ(info.dataSize, 32768u);
    const std::pair<const char*, const char*> properties[] = {
        {"gpd.ta.singleInstance", "false"},
        {"gpd.ta.multiSession", "true"},
        {"gpd.ta.instanceKeepAlive", "false"},
        {"gpd.ta.dataSize", "32768"},
        {"gpd.ta.stackSize", "2048"},
        {"gpd.ta.version", "Undefined version"},
        {"gpd.ta.description", "Undefined description"},
    };
    for (auto [name, value] : properties) {
        char text[64];
        ASSERT_EQ(teehost_ta_property(&kCerttaUuid, name, text, sizeof text), TEEC_SUCCESS) << name;
        EXPECT_STREQ(text, value) << name;
    }
}

TEST_F(CerttaTest, ProvisioningMakesTheDeviceProvisionedAndReplacesBothKeys) {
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
    EXPECT_FALSE(
        opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
}

// Both keys are stored for signing only: neither reports the extractable usage, so their
// private parts cannot be read out of the TEE. Keys an older build stored with every
// usage go on signing.
TEST_F(CerttaTest, StoredKeysCanOnlySign) {
    const TEEC_UUID certta = TA_CERTTA_UUID;
    const uint8_t deviceId[8] = {0x1F, 0xB8, 0xE7, 0xB9, 0x3A, 0xAD, 0x6E, 0x48};
    const uint8_t issuerId[8] = {0xB1, 0x3C, 0x78, 0xC8, 0x15, 0x4B, 0xE6, 0x82};
    for (const Bytes& deviceBlob : {blobOf(s_device.get()), Bytes{}}) {
        SCOPED_TRACE(deviceBlob.empty() ? "generated device key" : "device key from a blob");
        ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), deviceBlob), TEEC_SUCCESS);
        for (const uint8_t* id : {deviceId, issuerId}) {
            uint32_t usage = 0;
            ASSERT_EQ(teehost_read_object_usage(&certta, id, 8, &usage), TEEC_SUCCESS);
            EXPECT_EQ(usage, uint32_t(TEE_USAGE_SIGN));
            uint8_t prime[256];
            size_t size = sizeof prime;
            EXPECT_NE(
                teehost_read_public_attribute(&certta, id, 8, TEE_ATTR_RSA_PRIME1, prime, &size),
                TEEC_SUCCESS);
        }
    }

    provision();
    const std::string keys = m_folder / "storage/a0c8cf82-4352-40b5-a5c4-e864617cae38/o-";
    ASSERT_TRUE(testsupport::storeWithEveryUsage(keys + "1fb8e7b93aad6e48"));
    ASSERT_TRUE(testsupport::storeWithEveryUsage(keys + "b13c78c8154be682"));
    const Bytes digest = sha("SHA256", "stored by an older build");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
}

// A device key shorter than 2048 bits, as older builds stored them (provisioning refuses
// them now), still gives 256 bytes: its signature behind zeros.
TEST_F(CerttaTest, AShortKeyAnOlderBuildStoredSignsInto256Bytes) {
    provision();
    KeyPtr small(EVP_RSA_gen(1024));
    const std::vector<Bytes> numbers = testsupport::recordsOf(blobOf(small.get()));
    ASSERT_TRUE(testsupport::storeRsaKeyPair(
        m_folder / "storage/a0c8cf82-4352-40b5-a5c4-e864617cae38/o-1fb8e7b93aad6e48", numbers));
    const Bytes digest = sha("SHA256", "short key");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(Bytes(signature.begin(), signature.begin() + 128), Bytes(128, 0));
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(small.get()), digest,
                                Bytes(signature.begin() + 128, signature.end()), "sha256"));
}

TEST_F(CerttaTest, GeneratedDeviceKeyIs2048BitsAndSigns) {
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{}), TEEC_SUCCESS);
    Bytes modulus, exponent;
    ASSERT_EQ(certta::devicePublicKey(&modulus, &exponent), TEEC_SUCCESS);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_GE(modulus[0], 0x80);  // a full 2048-bit modulus
    EXPECT_EQ(exponent, (Bytes{0x01, 0x00, 0x01}));
    const Bytes digest = sha("SHA256", "generated");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(
        opensslVerifies(certta::publicKeyPem(modulus, exponent), digest, signature, "sha256"));

    // Each generation makes a new key.
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), Bytes{}), TEEC_SUCCESS);
    Bytes again, unused;
    ASSERT_EQ(certta::devicePublicKey(&again, &unused), TEEC_SUCCESS);
    EXPECT_NE(again, modulus);
}

TEST_F(CerttaTest, SignsDigestsAndDigestInfosVerifiedByOpenssl) {
    provision();
    const Bytes sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const std::string pem = certta::publicKeyPem(s_device.get());
    struct Case {
        const char* md;
        Bytes prefix;
    };
    const Case cases[] = {
        {"sha1", {}}, {"sha1", sha1Prefix}, {"sha256", {}}, {"sha256", sha256Prefix}};
    for (const Case& c : cases) {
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

TEST_F(CerttaTest, SessionsShareTheStoredKeys) {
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
TEST_F(CerttaTest, ConcurrentSessionsSignTheSame) {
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
                if (client.open() == TEEC_SUCCESS &&
                    client.sign(digest, &signature) == TEEC_SUCCESS && signature == expected)
                    good++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
}
