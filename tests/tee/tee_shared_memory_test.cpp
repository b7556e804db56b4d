// Sizes through shared memory: what the TA reports comes back in the reference's size, and
// only the bytes the reference covers go in and come back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tee_client_api.h>

#include "probe_ta.h"

namespace {

using Bytes = std::vector<uint8_t>;
const TEEC_UUID kProbe = PROBE_TA_UUID;

class SharedMemorySizes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        ASSERT_EQ(TEEC_OpenSession(&m_context, &m_session, &kProbe, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, nullptr),
                  TEEC_SUCCESS);
    }
    void TearDown() override { TEEC_FinalizeContext(&m_context); }

    TEEC_Result invoke(uint32_t command, uint32_t type, TEEC_SharedMemory *parent, size_t offset,
                       size_t size, size_t *sizeBack)
    {
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(type, TEEC_NONE, TEEC_NONE, TEEC_NONE);
        op.params[0].memref = {parent, size, offset};
        const TEEC_Result res = TEEC_InvokeCommand(&m_session, command, &op, nullptr);
        *sizeBack = op.params[0].memref.size;
        return res;
    }

    TEEC_Context m_context{};
    TEEC_Session m_session{};
};

TEST_F(SharedMemorySizes, TheTaSeesTheReferenceAndReportsItsSize)
{
    Bytes data = {10, 20, 30, 40, 50, 60};
    TEEC_SharedMemory shm{data.data(), data.size(), TEEC_MEM_INPUT | TEEC_MEM_OUTPUT, {}};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &shm), TEEC_SUCCESS);
    size_t size = 0;

    // The probe adds one to each byte it sees and reports one byte less.
    ASSERT_EQ(invoke(PROBE_ECHO_INC, TEEC_MEMREF_PARTIAL_INOUT, &shm, 2, 3, &size), TEEC_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(data, (Bytes{10, 20, 31, 41, 50, 60}));
    ASSERT_EQ(invoke(PROBE_ECHO_INC, TEEC_MEMREF_WHOLE, &shm, 0, 0, &size), TEEC_SUCCESS);
    EXPECT_EQ(size, 5u); // a whole reference covers the parent's size, whatever it said
    EXPECT_EQ(data, (Bytes{11, 21, 32, 42, 51, 60}));
    TEEC_ReleaseSharedMemory(&shm);

    // A short buffer: the larger size comes back, the bytes stay as they were.
    TEEC_SharedMemory out{};
    out.size = 8;
    out.flags = TEEC_MEM_OUTPUT;
    ASSERT_EQ(TEEC_AllocateSharedMemory(&m_context, &out), TEEC_SUCCESS);
    std::memset(out.buffer, 0x55, out.size);
    EXPECT_EQ(invoke(PROBE_ASK_MORE, TEEC_MEMREF_WHOLE, &out, 0, 0, &size),
              TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(invoke(PROBE_ASK_MORE, TEEC_MEMREF_PARTIAL_OUTPUT, &out, 4, 4, &size),
              TEEC_ERROR_SHORT_BUFFER);
    EXPECT_EQ(size, 14u);
    const auto *bytes = static_cast<const uint8_t *>(out.buffer);
    EXPECT_EQ(Bytes(bytes, bytes + 8), Bytes(8, 0x55));
    TEEC_ReleaseSharedMemory(&out);
}

} // namespace
