// sealta through the Client API, as a normal-world client uses it, over a fresh host TEE
// storage per case. The sealed layout is checked apart from the host TEE's own crypto:
// the key is read from the stored object and the blob decrypted by the openssl command.
#include <gtest/gtest.h>
#include <tee_api_defines.h>
#include <tee_host.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Hex.h"
#include "HostStorage.h"
#include "SealtaSession.h"
#include "TestSupport.h"

namespace {

using sealtasupport::Bytes;
using sealtasupport::pattern;
using sealtasupport::SealtaSession;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& bytes) { return toolcli::toHex(bytes); }

class SealtaTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"sealta-test"};

    void SetUp() override {
        ::setenv("TEE_HOST_STORAGE_DIR", (tmp / "storage").c_str(), 1);
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        session = std::make_unique<SealtaSession>();
        ASSERT_TRUE(session->opened());
    }
    void TearDown() override {
        session.reset();
        // sealta releases everything on every path and never panics on its own.
        EXPECT_EQ(teehost_leak_count(), m_leaks);
        EXPECT_EQ(teehost_panic_count(), m_panics);
        ::unsetenv("TEE_HOST_STORAGE_DIR");
    }

    // The AES key as stored: the secret value attribute of sealta's key object.
    Bytes storedKey() const {
        const std::string file =
            tmp / "storage/84a205f9-fdc1-46cd-820c-0f9638e1e11e/o-ed36fb6de9785cd8";
        const std::string text = testsupport::readFile(file);
        const Bytes bytes(text.begin(), text.end());
        auto u32 = [&](std::size_t at) {
            return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                   uint32_t(bytes[at + 3]) << 24;
        };
        // magic, version, type, size, max size, usage, attribute count, then the attributes
        if (bytes.size() < 32) return {};
        std::size_t at = 32;
        for (uint32_t i = 0; i < u32(28) && at + 8 <= bytes.size(); ++i) {
            const uint32_t id = u32(at), length = u32(at + 4);
            if (id == 0xC0000000u /* TEE_ATTR_SECRET_VALUE */)
                return Bytes(bytes.begin() + long(at + 8), bytes.begin() + long(at + 8 + length));
            at += 8 + length;
        }
        return {};
    }

    std::unique_ptr<SealtaSession> session;

private:
    uint64_t m_panics = 0;
    uint64_t m_leaks = 0;
};

TEST_F(SealtaTest, SealedLayoutIsIvThenCbcWithPkcs7Padding) {
    struct Case {
        std::size_t n;
        std::size_t sealed;
    };
    const Case cases[] = {{1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}, {1000, 1024}};
    for (const Case& c : cases) {
        const Bytes plain = pattern(c.n, 7);
        const SealtaSession::Result r = session->seal(plain);
        ASSERT_EQ(r.code, TEEC_SUCCESS) << c.n;
        EXPECT_EQ(r.out.size(), c.sealed) << c.n;

        // openssl, told the stored key and the blob's IV, gives the data and its padding.
        const Bytes key = storedKey();
        ASSERT_EQ(key.size(), 32u);
        testsupport::writeFile(tmp / "body", std::string(r.out.begin() + 16, r.out.end()));
        const testsupport::RunResult dec = testsupport::run(
            {"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", hex(key), "-iv",
             hex(Bytes(r.out.begin(), r.out.begin() + 16)), "-in", tmp / "body"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        Bytes expected = plain;
        const std::size_t p = 16 - c.n % 16;
        expected.insert(expected.end(), p, static_cast<unsigned char>(p));
        EXPECT_EQ(bytesOf(dec.out), expected) << c.n;
    }
}

// The key is stored for ciphering only: it does not report the extractable usage, so it
// cannot be read out of the TEE. A key an older build stored with every usage still
// unseals what it sealed.
TEST_F(SealtaTest, TheStoredKeyCanOnlyCipher) {
    const TEEC_UUID sealta = TA_SEALTA_UUID;
    const uint8_t keyId[8] = {0xED, 0x36, 0xFB, 0x6D, 0xE9, 0x78, 0x5C, 0xD8};
    const Bytes plain = pattern(50, 2);
    const SealtaSession::Result sealed = session->seal(plain);
    ASSERT_EQ(sealed.code, TEEC_SUCCESS);
    uint32_t usage = 0;
    ASSERT_EQ(teehost_read_object_usage(&sealta, keyId, 8, &usage), TEEC_SUCCESS);
    EXPECT_EQ(usage, uint32_t(TEE_USAGE_ENCRYPT | TEE_USAGE_DECRYPT));

    ASSERT_TRUE(testsupport::storeWithEveryUsage(
        tmp / "storage/84a205f9-fdc1-46cd-820c-0f9638e1e11e/o-ed36fb6de9785cd8"));
    const SealtaSession::Result r = session->unseal(sealed.out);
    ASSERT_EQ(r.code, TEEC_SUCCESS);
    EXPECT_EQ(r.out, plain);
}

TEST_F(SealtaTest, RoundTripsWithAFreshIvEachTime) {
    for (const std::size_t n : {1u, 15u, 16u, 17u, 255u, 4096u, 65536u}) {
        const Bytes plain = pattern(n, 3);
        const SealtaSession::Result first = session->seal(plain);
        const SealtaSession::Result second = session->seal(plain);
        ASSERT_EQ(first.code, TEEC_SUCCESS) << n;
        ASSERT_EQ(second.code, TEEC_SUCCESS) << n;
        EXPECT_NE(first.out, second.out) << n;
        for (const Bytes& sealed : {first.out, second.out}) {
            const SealtaSession::Result opened = session->unseal(sealed);
            EXPECT_EQ(opened.code, TEEC_SUCCESS) << n;
            EXPECT_EQ(opened.out, plain) << n;
        }
    }
    // Another session, another client process later: the same key.
    const Bytes sealed = session->seal(bytesOf("kept")).out;
    SealtaSession other;
    EXPECT_EQ(other.unseal(sealed).out, bytesOf("kept"));
}

// Two sessions sealing for the first time at the same moment end with one key: both of
// their blobs unseal. (Had the second creation overwritten the first key, the data sealed
// under the first would be lost for good.)
TEST_F(SealtaTest, FirstSealsAtOnceShareOneKey) {
    session.reset();
    for (int round = 0; round < 20; ++round) {
        ::setenv("TEE_HOST_STORAGE_DIR", (tmp / ("race" + std::to_string(round))).c_str(), 1);
        SealtaSession a, b;
        ASSERT_TRUE(a.opened() && b.opened());
        std::mutex m;
        std::condition_variable go;
        bool started = false;
        SealtaSession::Result ra, rb;
        auto sealer = [&](SealtaSession& s, SealtaSession::Result& r, unsigned seed) {
            {
                std::unique_lock<std::mutex> lock(m);
                go.wait(lock, [&] { return started; });
            }
            r = s.seal(pattern(40, seed));
        };
        std::thread ta(sealer, std::ref(a), std::ref(ra), 1u);
        std::thread tb(sealer, std::ref(b), std::ref(rb), 2u);
        {
            std::lock_guard<std::mutex> lock(m);
            started = true;
        }
        go.notify_all();
        ta.join();
        tb.join();
        ASSERT_EQ(ra.code, TEEC_SUCCESS) << round;
        ASSERT_EQ(rb.code, TEEC_SUCCESS) << round;
        EXPECT_EQ(a.unseal(rb.out).out, pattern(40, 2)) << "round " << round;
        EXPECT_EQ(b.unseal(ra.out).out, pattern(40, 1)) << "round " << round;
    }
    session = std::make_unique<SealtaSession>();
}

// The call to the unwrap TA, checked by a fake of it loaded from a TA folder of the
// test's own: exactly the parameters it must get, and what sealta does with its answers.
TEST_F(SealtaTest, ForeignDataGoesToTheUnwrapTa) {
    session.reset();
    const std::string taDir = tmp / "ta";
    ASSERT_EQ(::mkdir(taDir.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(SEALTA_TA, (taDir + "/84a205f9-fdc1-46cd-820c-0f9638e1e11e.ta").c_str()),
              0);
    ASSERT_EQ(
        ::symlink(FAKE_UNWRAP_TA, (taDir + "/a599e6c6-b3ea-4e86-b004-488355629321.ta").c_str()), 0);
    ::setenv("TEE_HOST_TA_DIR", taDir.c_str(), 1);
    {
        SealtaSession s;
        ASSERT_TRUE(s.opened());
        auto blob = [](char first, std::size_t n) {
            Bytes b = pattern(n, 9);
            b[0] = static_cast<unsigned char>(first);
            return b;
        };
        Bytes good = blob('G', 272 + 100);
        SealtaSession::Result r = s.unseal(good, 0);
        ASSERT_EQ(r.code, TEEC_SUCCESS);
        EXPECT_EQ(r.out, Bytes(good.rbegin(), good.rbegin() + 100));  // the body, reversed
        EXPECT_EQ(s.unseal(blob('G', 272), 0).code, TEEC_SUCCESS);    // an empty body
        EXPECT_EQ(s.unseal(blob('G', 272), 0).size, 0u);

        struct Case {
            const char* what;
            SealtaSession::Result result;
            TEEC_Result code;
            std::size_t size;
        };
        const Case cases[] = {
            {"unwrap fails", s.unseal(blob('E', 300), 0), TEEC_ERROR_GENERIC, 300},
            {"length beyond its buffer", s.unseal(blob('L', 300), 0), TEEC_ERROR_GENERIC, 300},
            {"no room for the result", s.invoke(SEAL_CMD_UNSEAL, blob('G', 300), 0, 27),
             TEEC_ERROR_SHORT_BUFFER, 27},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.result.code, c.code) << c.what;
            EXPECT_EQ(c.result.size, c.size) << c.what;
        }
    }
    ::unsetenv("TEE_HOST_TA_DIR");
    session = std::make_unique<SealtaSession>();
}

}  // namespace
