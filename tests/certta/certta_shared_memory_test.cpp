// An ordinary Client API program talking to certta through registered and allocated shared
// memory, whole and partial references, and the references refused before certta runs.
#include <cstdint>
#include <cstring>

#include "CerttaFixture.h"

using namespace certta_test;

namespace {

// Session target for every test in this file; the fixture opens its own context and session to
// this UUID next to the base fixture's client.
const TEEC_UUID kCertta = TA_CERTTA_UUID;

class CerttaSharedMemory : public CerttaTest {
protected:
    void SetUp() override {
        CerttaTest::SetUp();
        // A null name selects the default TEE; the shared-memory blocks below are registered or
        // allocated in this context.
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        // Public login takes no connection data, so the last three arguments are null.
        ASSERT_EQ(TEEC_OpenSession(&m_context, &m_session, &kCertta, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, nullptr),
                  TEEC_SUCCESS);
    }
    // The context is finalised before the base fixture tears down, so the base class's cleanup
    // runs last.
    void TearDown() override {
        TEEC_FinalizeContext(&m_context);
        CerttaTest::TearDown();
    }

    // Stores the return origin in m_origin, which the refusal test reads to tell an API-level
    // rejection from a TA result.
    TEEC_Result invoke(uint32_t command, TEEC_Operation& op) {
        return TEEC_InvokeCommand(&m_session, command, &op, &m_origin);
    }

    // TEEC_RegisteredMemoryReference lists parent, size, then offset, so the arguments are
    // reordered in the initialiser.
    static TEEC_Parameter partial(TEEC_SharedMemory* parent, size_t offset, size_t size) {
        TEEC_Parameter p{};
        p.memref = {parent, size, offset};
        return p;
    }
    // A whole reference has size and offset zero; the API takes the parent block's own size and
    // direction.
    static TEEC_Parameter whole(TEEC_SharedMemory* parent) {
        TEEC_Parameter p{};
        p.memref = {parent, 0, 0};
        return p;
    }

    TEEC_Context m_context{};
    TEEC_Session m_session{};
    uint32_t m_origin = 0;
};

TEST_F(CerttaSharedMemory, ProvisionsAndSignsThroughSharedMemory) {
    // Both key blobs side by side in one allocated buffer, each passed as a partial input.
    const Bytes issuer = blobOf(s_issuer.get());
    const Bytes device = blobOf(s_device.get());
    TEEC_SharedMemory keys{};
    // One block holds both blobs: the issuer blob at offset 0 and the device blob right after it.
    keys.size = issuer.size() + device.size();
    keys.flags = TEEC_MEM_INPUT;
    ASSERT_EQ(TEEC_AllocateSharedMemory(&m_context, &keys), TEEC_SUCCESS);
    ASSERT_NE(keys.buffer, nullptr);
    std::memcpy(keys.buffer, issuer.data(), issuer.size());
    std::memcpy(static_cast<uint8_t*>(keys.buffer) + issuer.size(), device.data(), device.size());
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_PARTIAL_INPUT,
                                     TEEC_NONE, TEEC_NONE);
    op.params[0] = partial(&keys, 0, issuer.size());
    op.params[1] = partial(&keys, issuer.size(), device.size());
    // Both partial references point into the same allocation, so certta must read each through its
    // own offset and size.
    ASSERT_EQ(invoke(CERT_CMD_PROVISION_KEYS, op), TEEC_SUCCESS);
    // The keys are needed only for this invocation, so the block can be released at once.
    TEEC_ReleaseSharedMemory(&keys);
    // Releasing allocated memory clears buffer, so a stale pointer into freed memory cannot be
    // reused.
    EXPECT_EQ(keys.buffer, nullptr);

    // The digest in the middle of the client's own registered buffer; the signature into an
    // allocated output buffer passed whole, larger than the signature.
    const Bytes digest = sha("SHA256", "through shared memory");
    // For a 32-byte SHA-256 digest the buffer is 48 bytes: 8 pad bytes of 0xEE, the digest, then 8
    // more pad bytes, so the partial reference at offset 8 must take only the middle.
    Bytes input(8 + digest.size() + 8, 0xEE);
    std::memcpy(input.data() + 8, digest.data(), digest.size());
    TEEC_SharedMemory in{};
    in.buffer = input.data();
    in.size = input.size();
    in.flags = TEEC_MEM_INPUT;
    ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &in), TEEC_SUCCESS);
    TEEC_SharedMemory out{};
    out.size = CERT_SIGNATURE_SIZE + 16;
    out.flags = TEEC_MEM_OUTPUT;
    ASSERT_EQ(TEEC_AllocateSharedMemory(&m_context, &out), TEEC_SUCCESS);
    // Filling the output with 0x5A lets the test find any byte written past the signature.
    std::memset(out.buffer, 0x5A, out.size);

    // Resetting op leaves params[1] zeroed, so the TEMP_INPUT parameter is a null buffer of size
    // 0.
    op = {};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                     TEEC_MEMREF_WHOLE, TEEC_NONE);
    op.params[0] = partial(&in, 8, digest.size());
    op.params[2] = whole(&out);
    ASSERT_EQ(invoke(CERT_CMD_SIGN, op), TEEC_SUCCESS);
    // On return the whole reference's size is set to the bytes actually written, smaller than the
    // 16-byte-larger block.
    EXPECT_EQ(op.params[2].memref.size, size_t(CERT_SIGNATURE_SIZE));
    const auto* sig = static_cast<const uint8_t*>(out.buffer);
    const Bytes signature(sig, sig + CERT_SIGNATURE_SIZE);
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));
    // The 16 bytes after the signature still hold the fill, so nothing was written beyond the
    // signature.
    EXPECT_EQ(Bytes(sig + CERT_SIGNATURE_SIZE, sig + out.size), Bytes(16, 0x5A));  // untouched

    // Registered memory stays the client's: releasing it leaves buffer and bytes alone.
    TEEC_ReleaseSharedMemory(&in);
    // For registered memory release does not clear or free the caller's buffer; both the pointer
    // and the padded digest stay as they were.
    EXPECT_EQ(in.buffer, input.data());
    EXPECT_EQ(Bytes(input.begin() + 8, input.end() - 8), digest);
    TEEC_ReleaseSharedMemory(&out);
}

TEST_F(CerttaSharedMemory, EmptyAllocationIsAWholeEmptyInput) {
    // Size 0 is allowed: an empty device blob asks certta to generate the device key.
    const Bytes issuer = blobOf(s_issuer.get());
    TEEC_SharedMemory issuerMem{};
    // Registration takes a non-const buffer, hence the const_cast; because only input is used
    // through it, the issuer bytes are not changed.
    issuerMem.buffer = const_cast<uint8_t*>(issuer.data());
    issuerMem.size = issuer.size();
    // A partial input needs a parent flagged for input; the extra output flag is allowed.
    issuerMem.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &issuerMem), TEEC_SUCCESS);
    TEEC_SharedMemory none{};
    none.flags = TEEC_MEM_INPUT;
    // A zero-size allocation succeeds, and the following checks expect a non-null buffer with size
    // 0, passed as a whole, empty input.
    ASSERT_EQ(TEEC_AllocateSharedMemory(&m_context, &none), TEEC_SUCCESS);
    EXPECT_NE(none.buffer, nullptr);
    EXPECT_EQ(none.size, 0u);
    TEEC_Operation op{};
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_WHOLE, TEEC_NONE, TEEC_NONE);
    op.params[0] = partial(&issuerMem, 0, issuer.size());
    op.params[1] = whole(&none);
    ASSERT_EQ(invoke(CERT_CMD_PROVISION_KEYS, op), TEEC_SUCCESS);
    Bytes modulus, exponent;
    ASSERT_EQ(certta::devicePublicKey(&modulus, &exponent), TEEC_SUCCESS);
    // A 256-byte modulus means certta generated a 2048-bit device key for the empty device blob.
    EXPECT_EQ(modulus.size(), 256u);
    TEEC_ReleaseSharedMemory(&none);
    TEEC_ReleaseSharedMemory(&issuerMem);
}

TEST_F(CerttaSharedMemory, BadReferencesAreRefusedBeforeCerttaRuns) {
    provision();
    const Bytes digest = sha("SHA256", "refused");
    // Each refusal case signs the same 32-byte digest into a buffer of CERT_SIGNATURE_SIZE bytes.
    Bytes inBytes = digest, outBytes(CERT_SIGNATURE_SIZE), inoutBytes(CERT_SIGNATURE_SIZE);
    TEEC_SharedMemory in{inBytes.data(), inBytes.size(), TEEC_MEM_INPUT, {}};
    TEEC_SharedMemory out{outBytes.data(), outBytes.size(), TEEC_MEM_OUTPUT, {}};
    // Flags 0 give a block with neither direction, which a whole reference cannot use.
    TEEC_SharedMemory neither{inoutBytes.data(), inoutBytes.size(), 0, {}};
    // never has the same shape as out but is never passed to TEEC_RegisterSharedMemory.
    TEEC_SharedMemory never{outBytes.data(), outBytes.size(), TEEC_MEM_OUTPUT, {}};
    TEEC_SharedMemory released{outBytes.data(), outBytes.size(), TEEC_MEM_OUTPUT, {}};
    for (TEEC_SharedMemory* m : {&in, &out, &neither, &released})
        ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, m), TEEC_SUCCESS);
    // released was registered and then released, so it behaves like memory that was never
    // registered.
    TEEC_ReleaseSharedMemory(&released);

    struct Case {
        const char* what;
        uint32_t inType;
        TEEC_Parameter in;
        uint32_t outType;
        TEEC_Parameter out;
    };
    const size_t n = digest.size();
    // Each case breaks one rule in either the digest or the signature parameter; the other
    // parameter stays valid, so the broken rule alone causes the refusal.
    const Case cases[] = {
        {"partial output into an input-only parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 0, n),
         TEEC_MEMREF_PARTIAL_OUTPUT, partial(&in, 0, n)},
        {"partial input from an output-only parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&out, 0, n),
         TEEC_MEMREF_WHOLE, whole(&out)},
        {"partial inout from an input-only parent", TEEC_MEMREF_PARTIAL_INOUT, partial(&in, 0, n),
         TEEC_MEMREF_WHOLE, whole(&out)},
        {"offset+size beyond the parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 1, n),
         TEEC_MEMREF_WHOLE, whole(&out)},
        {"offset beyond the parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, n + 1, 0),
         TEEC_MEMREF_WHOLE, whole(&out)},
        {"offset+size wrapping around", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 2, SIZE_MAX),
         TEEC_MEMREF_WHOLE, whole(&out)},
        {"whole reference to memory with no direction", TEEC_MEMREF_PARTIAL_INPUT,
         partial(&in, 0, n), TEEC_MEMREF_WHOLE, whole(&neither)},
        {"no parent", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 0, n), TEEC_MEMREF_WHOLE,
         whole(nullptr)},
        {"never registered", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 0, n), TEEC_MEMREF_WHOLE,
         whole(&never)},
        {"released", TEEC_MEMREF_PARTIAL_INPUT, partial(&in, 0, n), TEEC_MEMREF_WHOLE,
         whole(&released)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(c.inType, TEEC_MEMREF_TEMP_INPUT, c.outType, TEEC_NONE);
        op.params[0] = c.in;
        op.params[2] = c.out;
        // Resetting the origin first keeps a value left from an earlier case from meeting the
        // check below.
        m_origin = 0;
        EXPECT_EQ(invoke(CERT_CMD_SIGN, op), TEEC_ERROR_BAD_PARAMETERS);
        // TEEC_ORIGIN_API shows the client library refused the call before certta ran.
        EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_API));
    }
    // The same references, put right, are accepted.
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                     TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
    op.params[0] = partial(&in, 0, n);
    op.params[2] = partial(&out, 0, outBytes.size());
    EXPECT_EQ(invoke(CERT_CMD_SIGN, op), TEEC_SUCCESS);
    // TEEC_ORIGIN_TRUSTED_APP shows this call reached certta and certta answered.
    EXPECT_EQ(m_origin, uint32_t(TEEC_ORIGIN_TRUSTED_APP));

    // Registration itself: unknown flags, or a size without a buffer.
    TEEC_SharedMemory odd{inBytes.data(), inBytes.size(), 0x4, {}};
    EXPECT_EQ(TEEC_RegisterSharedMemory(&m_context, &odd), TEEC_ERROR_BAD_PARAMETERS);
    TEEC_SharedMemory nowhere{nullptr, 16, TEEC_MEM_INPUT, {}};
    EXPECT_EQ(TEEC_RegisterSharedMemory(&m_context, &nowhere), TEEC_ERROR_BAD_PARAMETERS);
    // released and never are not released again, because they are not registered now.
    for (TEEC_SharedMemory* m : {&in, &out, &neither}) TEEC_ReleaseSharedMemory(m);
    TEEC_RequestCancellation(&op);  // accepted, and does nothing
}

}  // namespace
