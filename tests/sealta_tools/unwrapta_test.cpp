// The unwrap TA stand-in through the Client API, called the way sealta calls it: head and
// body as separate inputs, version 2, an output as large as the body.
#include <tee_client_api.h>
#include <tee_host.h>
#include <unwrap_ta.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FactoryBlob.h"
#include "Hex.h"
#include "ToolRun.h"

using namespace sealta_tools_test;

namespace {

// Fill byte for the guard area after the output buffer. Any other value found there means the TA
// wrote past the size it was given.
constexpr unsigned char kCanary = 0xA5;
constexpr size_t kGuard = 64;

// Rounds n up to whole 16-byte blocks: 0 → 0, 16 → 16, 17 → 32, 40 → 48.
size_t bodySize(size_t n) { return (n + 15) / 16 * 16; }

// Parameters for one unwrap call. The defaults are the way sealta calls the TA, and test cases
// override fields in order: types, version, head size, command.
struct Call {
    uint32_t types = UNWRAP_PARAM_TYPES;
    uint32_t version = UNWRAP_FORMAT;
    size_t headSize = UNWRAP_HEAD_SIZE;
    uint32_t command = UNWRAP_CMD;
};

// Opens one session with the unwrap TA per test and checks afterwards that the host TEE counted no
// new leaks or panics.
class UnwrapTaTest : public ToolTest {
protected:
    // The storage variable is set before the context opens, so the host TEE uses this test's
    // folder.
    void SetUp() override {
        setenv("TEE_HOST_STORAGE_DIR", (m_dir / "storage").c_str(), 1);
        // Baselines for the host TEE's counters. TearDown compares against them, so leaks or
        // panics from earlier tests do not count.
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        // These flags let TearDown close only what was opened when an ASSERT stopped SetUp partway
        // through.
        m_contextOpen = true;
        const TEEC_UUID uuid = UNWRAP_TA_UUID;
        ASSERT_EQ(TEEC_OpenSession(&m_context, &m_session, &uuid, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, nullptr),
                  TEEC_SUCCESS);
        m_sessionOpen = true;
    }

    void TearDown() override {
        if (m_sessionOpen) TEEC_CloseSession(&m_session);
        if (m_contextOpen) TEEC_FinalizeContext(&m_context);
        // Refusals release everything and never panic; a write past [3] would panic.
        EXPECT_EQ(teehost_leak_count(), m_leaks);
        EXPECT_EQ(teehost_panic_count(), m_panics);
        unsetenv("TEE_HOST_STORAGE_DIR");
    }

    // Splits blob after call.headSize bytes and unwraps it into an output of the given
    // capacity.  The output sits in front of a guard that must stay untouched.
    TEEC_Result unwrap(const ByteArray& blob, size_t capacity, ByteArray* out, Call call = {}) {
        // A blob shorter than the head size becomes a short head and an empty body rather than an
        // out-of-range split.
        const size_t split = std::min(call.headSize, blob.size());
        ByteArray head(blob.begin(), blob.begin() + long(split));
        ByteArray body(blob.begin() + long(split), blob.end());
        // The buffer holds capacity bytes plus kGuard canary bytes, but the TA is told only
        // capacity.
        ByteArray room(capacity + kGuard, kCanary);
        TEEC_Operation op{};
        op.paramTypes = call.types;
        op.params[0].tmpref.buffer = head.data();
        op.params[0].tmpref.size = head.size();
        op.params[1].tmpref.buffer = body.data();
        op.params[1].tmpref.size = body.size();
        op.params[2].value.a = call.version;
        op.params[3].tmpref.buffer = room.data();
        // The TA sees only capacity bytes of the buffer. The guard behind them is never offered to
        // it.
        op.params[3].tmpref.size = capacity;
        const TEEC_Result res = TEEC_InvokeCommand(&m_session, call.command, &op, nullptr);
        EXPECT_TRUE(std::all_of(room.begin() + long(capacity), room.end(), [](unsigned char c) {
            return c == kCanary;
        })) << "written past the output buffer";
        // The TA writes the output size back into the parameter. On TEEC_ERROR_SHORT_BUFFER that
        // size is the room it needed, which can exceed capacity.
        m_outSize = op.params[3].tmpref.size;
        // The result is clipped to capacity, because a reported size larger than the buffer
        // describes room the TA needed but did not get.
        out->assign(room.begin(), room.begin() + long(std::min(capacity, m_outSize)));
        return res;
    }

    TEEC_Context m_context{};
    TEEC_Session m_session{};
    bool m_contextOpen = false;
    bool m_sessionOpen = false;
    uint64_t m_panics = 0;
    uint64_t m_leaks = 0;
    size_t m_outSize = 0;
};

std::string hex(const void* data, size_t size) { return toolcli::toHex(data, size); }

}  // namespace

// Each size is unwrapped with room for the whole body and with room for the data alone. One byte
// less room must give SHORT_BUFFER and report the needed size.
TEST_F(UnwrapTaTest, ReturnsThePlainDataOfABlob) {
    // Sizes around the block edges, and a body longer than the head.
    for (size_t n : {0, 1, 15, 16, 17, 272, 1000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const ByteArray plain = patterned(n, unsigned(n));
        const ByteArray blob = unwrapta::makeFactoryBlob(plain);
        // The blob size is the head plus the data rounded up to blocks: for n = 17, the head plus
        // 32 bytes.
        ASSERT_EQ(blob.size(), UNWRAP_HEAD_SIZE + bodySize(n));

        ByteArray out;
        // As sealta calls it: room for the whole body.
        ASSERT_EQ(unwrap(blob, bodySize(n), &out), TEEC_SUCCESS);
        EXPECT_EQ(m_outSize, n);
        EXPECT_EQ(out, plain);
        // Room for the plain data only: the last block must not be written whole.
        ASSERT_EQ(unwrap(blob, n, &out), TEEC_SUCCESS);
        EXPECT_EQ(out, plain);
        // With n = 0 there is no smaller capacity to try.
        if (n > 0) {
            EXPECT_EQ(unwrap(blob, n - 1, &out), TEEC_ERROR_SHORT_BUFFER);
            EXPECT_EQ(m_outSize, n);
        }
    }
}

// The format as documented in unwrap_ta.h, checked with the openssl command line, so that
// blobs made by other means than makeFactoryBlob are unwrapped too.
TEST_F(UnwrapTaTest, BlobFollowsTheDocumentedFormat) {
    // Forty bytes of data make a 48-byte body: two full blocks and 8 bytes of padding.
    const ByteArray plain = patterned(40);
    const ByteArray blob = unwrapta::makeFactoryBlob(plain);
    ASSERT_EQ(blob.size(), UNWRAP_HEAD_SIZE + 48u);
    EXPECT_EQ(std::memcmp(blob.data(), "UNWRAPv1", 8), 0);
    // The data length sits at bytes 24 to 27, least significant byte first, so 40 is stored as 40,
    // 0, 0, 0.
    EXPECT_EQ(ByteArray(blob.begin() + 24, blob.begin() + 28), (ByteArray{40, 0, 0, 0}));
    // Bytes 28 to 239 of the head must be zero, so only the magic, IV, length and tag carry
    // information.
    EXPECT_TRUE(
        std::all_of(blob.begin() + 28, blob.begin() + 240, [](unsigned char c) { return c == 0; }));
    EXPECT_NE(unwrapta::makeFactoryBlob(plain), blob) << "the IV must be fresh";

    const std::string body = file("body", ByteArray(blob.begin() + UNWRAP_HEAD_SIZE, blob.end()));
    // The HMAC covers the head up to the tag, followed by the whole body. It does not cover the
    // tag itself.
    ByteArray signedPart(blob.begin(), blob.begin() + UNWRAP_TAG_OFFSET);
    signedPart.insert(signedPart.end(), blob.begin() + UNWRAP_HEAD_SIZE, blob.end());
    const std::string signedFile = file("signed", signedPart);
    const std::string decrypted = m_dir / "decrypted", tag = m_dir / "tag";
    // openssl decrypts the body with the IV at bytes 8 to 23 and no padding removal, then computes
    // HMAC-SHA-256 over the signed part using the keys from unwrap_ta.h.
    const auto r = testsupport::shell(
        "openssl enc -d -aes-256-cbc -nopad -K " + hex(UNWRAP_AES_KEY, 32) + " -iv " +
        hex(blob.data() + 8, 16) + " -in " + body + " -out " + decrypted +
        " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(UNWRAP_MAC_KEY, 32) +
        " -binary -out " + tag + " " + signedFile);
    ASSERT_EQ(r.status, 0) << r.err;
    ByteArray padded = plain;
    // Because -nopad keeps the padding, the decrypted body must be the data followed by zero bytes
    // up to 48.
    padded.resize(48, 0);
    EXPECT_EQ(read(decrypted), padded);
    EXPECT_EQ(read(tag),
              ByteArray(blob.begin() + UNWRAP_TAG_OFFSET, blob.begin() + UNWRAP_HEAD_SIZE));
}

// Both the lowest and the highest bit of every byte of a 320-byte blob are flipped in turn. The
// loop stops after five mismatches to keep the output short.
TEST_F(UnwrapTaTest, RefusesEveryChangedByte) {
    const ByteArray plain = patterned(40);
    const ByteArray blob = unwrapta::makeFactoryBlob(plain);
    ASSERT_EQ(blob.size(), 320u);
    int failures = 0;
    for (size_t i = 0; i < blob.size() && failures < 5; ++i) {
        for (unsigned char mask : {0x01, 0x80}) {
            ByteArray changed = blob;
            changed[i] ^= mask;
            // A length that no longer fits the 48-byte body is a format error found
            // before the tag; any other change only the tag catches.
            uint32_t length = 0;
            // The length is read back from the changed blob, the same way the TA would read it.
            for (int k = 0; k < 4; ++k) length |= uint32_t(changed[24 + k]) << (8 * k);
            // The first 8 bytes are the magic. For example, flipping bit 0x01 of byte 24 gives
            // length 41, which still fits 48 bytes, so the tag must catch it. Flipping bit 0x80
            // gives 168, which needs 176 bytes, so it is a format error.
            const TEEC_Result expected =
                i < 8 || bodySize(length) != 48 ? TEEC_ERROR_BAD_FORMAT : TEEC_ERROR_SECURITY;
            ByteArray out;
            const TEEC_Result res = unwrap(changed, 48, &out);
            // A refusal must also leave no plain data in the output, so the first plain block is
            // searched for.
            if (res != expected || contains(out, ByteArray(plain.begin(), plain.begin() + 16))) {
                ADD_FAILURE() << "byte " << i << " ^ " << int(mask) << ": result 0x" << std::hex
                              << res << ", expected 0x" << expected;
                ++failures;
            }
        }
    }
}

// Wrong versions, head sizes, parameter types, commands and body lengths must all be refused
// without plain data reaching the output.
TEST_F(UnwrapTaTest, RefusesMalformedCalls) {
    const ByteArray plain = patterned(40);
    const ByteArray blob = unwrapta::makeFactoryBlob(plain);
    struct Case {
        const char* name;
        Call call;
        long bodyChange;  // bytes cut from (negative) or zeros added to the body
        TEEC_Result expected;
    };
    // The hexadecimal type words are the parameter layouts named in each case. Every body change
    // breaks the rule that the body is exactly bodySize(40) = 48 bytes.
    const Case cases[] = {
        {"version 1", {UNWRAP_PARAM_TYPES, 1}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"version 0", {UNWRAP_PARAM_TYPES, 0}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"version 3", {UNWRAP_PARAM_TYPES, 3}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"head one byte short", {UNWRAP_PARAM_TYPES, 2, 271}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"head one byte long", {UNWRAP_PARAM_TYPES, 2, 273}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"output as MEMREF_INOUT", {0x7155}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"version as VALUE_INOUT", {0x6355}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"head as MEMREF_INOUT", {0x6157}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"no output", {0x0155}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"no parameters", {0}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"command 1", {UNWRAP_PARAM_TYPES, 2, UNWRAP_HEAD_SIZE, 1}, 0, TEEC_ERROR_BAD_PARAMETERS},
        {"body one block short", {}, -16, TEEC_ERROR_BAD_FORMAT},
        {"body one block long", {}, 16, TEEC_ERROR_BAD_FORMAT},
        {"body not whole blocks", {}, -1, TEEC_ERROR_BAD_FORMAT},
        {"no body", {}, -48, TEEC_ERROR_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArray call = blob;
        if (c.bodyChange < 0)
            call.resize(call.size() - size_t(-c.bodyChange));
        else
            call.resize(call.size() + size_t(c.bodyChange), 0);
        ByteArray out;
        // A capacity of 64 is larger than any accepted body, so output room never causes a refusal
        // here.
        EXPECT_EQ(unwrap(call, 64, &out, c.call), c.expected);
        EXPECT_FALSE(contains(out, ByteArray(plain.begin(), plain.begin() + 16)));
    }
}

// Connects the two sides: a blob written by the unwrap-blob tool is unwrapped through the TA
// directly.
TEST_F(UnwrapTaTest, UnwrapBlobToolWritesBlobsTheTaAccepts) {
    const ByteArray plain = patterned(1000);
    const std::string in = file("plain", plain), out = m_dir / "blob";
    const auto r = run(UNWRAP_BLOB_PATH, {"--in", in, "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const ByteArray blob = read(out);
    // 1000 bytes round up to 1008 (63 blocks), and the output room is given as the whole body, the
    // way sealta calls the TA.
    ASSERT_EQ(blob.size(), UNWRAP_HEAD_SIZE + 1008u);
    ByteArray unwrapped;
    ASSERT_EQ(unwrap(blob, 1008, &unwrapped), TEEC_SUCCESS);
    EXPECT_EQ(unwrapped, plain);
}
