// Memory references as libteec passes them: the TA works in the client's shared memory
// itself, only within the reference, and the size it reports comes back in the
// reference's size; a temporary reference is a copy, of which only what the TA reports
// comes back.
#include <gtest/gtest.h>
#include <tee_client_api.h>
#include <tee_host.h>

#include <cstring>
#include <vector>

#include "probe_ta.h"

namespace {

using Bytes = std::vector<uint8_t>;
const TEEC_UUID kProbe = PROBE_TA_UUID;

class SharedMemorySizes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
        ASSERT_EQ(TEEC_OpenSession(&m_context, &m_session, &kProbe, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, nullptr),
                  TEEC_SUCCESS);
    }
    void TearDown() override { TEEC_FinalizeContext(&m_context); }

    TEEC_Result invoke(uint32_t command, uint32_t type, TEEC_SharedMemory* parent, size_t offset,
                       size_t size, size_t* sizeBack) {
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

TEST_F(SharedMemorySizes, TheTaSeesTheReferenceAndReportsItsSize) {
    Bytes data = {10, 20, 30, 40, 50, 60};
    TEEC_SharedMemory shm{data.data(), data.size(), TEEC_MEM_INPUT | TEEC_MEM_OUTPUT, {}};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &shm), TEEC_SUCCESS);
    size_t size = 0;

    // The probe adds one to each byte it sees, in place, and reports one byte less.
    ASSERT_EQ(invoke(PROBE_ECHO_INC, TEEC_MEMREF_PARTIAL_INOUT, &shm, 2, 3, &size), TEEC_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(data, (Bytes{10, 20, 31, 41, 51, 60}));
    ASSERT_EQ(invoke(PROBE_ECHO_INC, TEEC_MEMREF_WHOLE, &shm, 0, 0, &size), TEEC_SUCCESS);
    EXPECT_EQ(size, 5u);  // a whole reference covers the parent's size, whatever it said
    EXPECT_EQ(data, (Bytes{11, 21, 32, 42, 52, 61}));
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
    const auto* bytes = static_cast<const uint8_t*>(out.buffer);
    EXPECT_EQ(Bytes(bytes, bytes + 8), Bytes(8, 0x55));
    TEEC_ReleaseSharedMemory(&out);
}

class ClientMemory : public SharedMemorySizes {
protected:
    void TearDown() override {
        teehost_clear_api_hooks();
        SharedMemorySizes::TearDown();
    }
};

// The probe fills what it was given with 0xA0, 0xA1, ... and then fails (or panics),
// reporting some size.  Shared memory holds the marker whatever happens; a temporary
// reference gets back what the TA reports when that fits, as libteec copies it.
TEST_F(ClientMemory, WhatATaWritesReachesTheClientAsLibteecPassesIt) {
    enum Kind { Whole, Partial, Temp };
    const Bytes marker = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    const uint8_t o = 0x11;  // the client's own bytes
    struct Case {
        const char* name;
        Kind kind;
        uint32_t type;  // of a temporary reference
        uint32_t reported, result;
        TEEC_Result expected;
        Bytes bytes;
        size_t size;
    };
    const Case cases[] = {
        {"whole, failing, reports 0", Whole, 0, 0, TEEC_ERROR_GENERIC, TEEC_ERROR_GENERIC, marker,
         0},
        {"partial, failing, reports 0",
         Partial,
         0,
         0,
         TEEC_ERROR_GENERIC,
         TEEC_ERROR_GENERIC,
         {o, o, 0xA0, 0xA1, 0xA2, 0xA3, o, o},
         0},
        {"whole, panicking", Whole, 0, 0, PROBE_MARK_PANIC, TEEC_ERROR_TARGET_DEAD, marker, 8},
        {"temporary output, failing, reports 0", Temp, TEEC_MEMREF_TEMP_OUTPUT, 0,
         TEEC_ERROR_GENERIC, TEEC_ERROR_GENERIC, Bytes(8, o), 0},
        {"temporary output, reports 3",
         Temp,
         TEEC_MEMREF_TEMP_OUTPUT,
         3,
         TEEC_SUCCESS,
         TEEC_SUCCESS,
         {0xA0, 0xA1, 0xA2, o, o, o, o, o},
         3},
        {"temporary inout, failing, reports 5",
         Temp,
         TEEC_MEMREF_TEMP_INOUT,
         5,
         TEEC_ERROR_GENERIC,
         TEEC_ERROR_GENERIC,
         {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, o, o, o},
         5},
        {"temporary output, reports more than given", Temp, TEEC_MEMREF_TEMP_OUTPUT, 20,
         TEEC_ERROR_SHORT_BUFFER, TEEC_ERROR_SHORT_BUFFER, Bytes(8, o), 20},
        // The TEE hands back the sizes it was given and what the TA wrote before it died.
        {"temporary output, panicking", Temp, TEEC_MEMREF_TEMP_OUTPUT, 0, PROBE_MARK_PANIC,
         TEEC_ERROR_TARGET_DEAD, marker, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEEC_Session session;
        ASSERT_EQ(TEEC_OpenSession(&m_context, &session, &kProbe, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, nullptr),
                  TEEC_SUCCESS);
        Bytes data(8, o);
        TEEC_SharedMemory shm{data.data(), data.size(), TEEC_MEM_OUTPUT, {}};
        ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &shm), TEEC_SUCCESS);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(c.kind == Whole     ? TEEC_MEMREF_WHOLE
                                         : c.kind == Partial ? TEEC_MEMREF_PARTIAL_OUTPUT
                                                             : c.type,
                                         TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE);
        if (c.kind == Temp)
            op.params[0].tmpref = {data.data(), data.size()};
        else
            op.params[0].memref = {&shm, c.kind == Whole ? 0u : 4u, 2};
        op.params[1].value = {c.reported, c.result};
        EXPECT_EQ(TEEC_InvokeCommand(&session, PROBE_MARK, &op, nullptr), c.expected);
        EXPECT_EQ(data, c.bytes);
        EXPECT_EQ(c.kind == Temp ? op.params[0].tmpref.size : op.params[0].memref.size, c.size);
        TEEC_ReleaseSharedMemory(&shm);
        TEEC_CloseSession(&session);
    }
}

// A client thread writing its shared memory while the TA runs: the TA sees the change in
// shared memory, and only its own copy of a temporary reference.  The write is made by a
// hook between the TA's two reads.
TEST_F(ClientMemory, ATaSeesTheClientsChangesToSharedMemoryDuringTheCall) {
    struct Case {
        const char* name;
        uint32_t type;
        uint8_t after;
    };
    const Case cases[] = {
        {"whole", TEEC_MEMREF_WHOLE, 0x77},
        {"partial", TEEC_MEMREF_PARTIAL_INPUT, 0x77},
        {"temporary", TEEC_MEMREF_TEMP_INPUT, 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = {1, 2, 3, 4};
        TEEC_SharedMemory shm{data.data(), data.size(), TEEC_MEM_INPUT, {}};
        ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &shm), TEEC_SUCCESS);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(c.type, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
        if (c.type == TEEC_MEMREF_TEMP_INPUT)
            op.params[0].tmpref = {data.data() + 2, 2};
        else
            op.params[0].memref = {&shm, 2, 2};  // a whole reference starts at 0 anyway
        const uint8_t before = c.type == TEEC_MEMREF_WHOLE ? 1 : 3;
        teehost_set_api_hook(
            "TEE_GenerateRandom", [](void* bytes) { std::memset(bytes, 0x77, 4); }, data.data());
        ASSERT_EQ(TEEC_InvokeCommand(&m_session, PROBE_READ_TWICE, &op, nullptr), TEEC_SUCCESS);
        teehost_clear_api_hooks();
        EXPECT_EQ(op.params[1].value.a, before);
        EXPECT_EQ(op.params[1].value.b, c.type == TEEC_MEMREF_WHOLE ? 0x77 : c.after);
        TEEC_ReleaseSharedMemory(&shm);
    }
}

// A TA handing the API a buffer that starts in shared memory and runs past the
// reference is stopped, as with a copy: the byte after the reference stays untouched.
TEST_F(ClientMemory, ATaCannotReachPastASharedMemoryReference) {
    Bytes data(8, 0x11);
    TEEC_SharedMemory shm{data.data(), data.size(), TEEC_MEM_OUTPUT, {}};
    ASSERT_EQ(TEEC_RegisterSharedMemory(&m_context, &shm), TEEC_SUCCESS);
    size_t size = 0;
    // The probe fills one byte more than it was given.
    EXPECT_EQ(invoke(PROBE_OVERRUN, TEEC_MEMREF_PARTIAL_OUTPUT, &shm, 2, 4, &size),
              TEEC_ERROR_TARGET_DEAD);
    EXPECT_EQ(data[6], 0x11);
    TEEC_ReleaseSharedMemory(&shm);
}

}  // namespace
