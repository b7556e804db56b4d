/* The GlobalPlatform TEE Client API as the host TEE provides it to normal-world
 * programs: contexts, sessions by UUID, commands with values, temporary memory
 * references and registered or allocated shared memory.  As with OP-TEE's libteec, the
 * TA works in the client's shared memory itself, while a temporary reference is copied
 * in and out. */
#ifndef TEE_CLIENT_API_H
#define TEE_CLIENT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each operation has four parameter slots, and paramTypes gives each slot a four-bit type, so only
   its low 16 bits are used. */
#define TEEC_CONFIG_PAYLOAD_REF_COUNT 4

/* The open and invoke calls and the host inspection calls can return results from the TEE side
   unchanged, so these codes share their numbers with the Internal API's TEE_ERROR values. */
#define TEEC_SUCCESS 0x00000000
#define TEEC_ERROR_GENERIC 0xFFFF0000
#define TEEC_ERROR_ACCESS_DENIED 0xFFFF0001
#define TEEC_ERROR_CANCEL 0xFFFF0002
#define TEEC_ERROR_ACCESS_CONFLICT 0xFFFF0003
#define TEEC_ERROR_EXCESS_DATA 0xFFFF0004
#define TEEC_ERROR_BAD_FORMAT 0xFFFF0005
#define TEEC_ERROR_BAD_PARAMETERS 0xFFFF0006
#define TEEC_ERROR_BAD_STATE 0xFFFF0007
#define TEEC_ERROR_ITEM_NOT_FOUND 0xFFFF0008
#define TEEC_ERROR_NOT_IMPLEMENTED 0xFFFF0009
#define TEEC_ERROR_NOT_SUPPORTED 0xFFFF000A
#define TEEC_ERROR_NO_DATA 0xFFFF000B
#define TEEC_ERROR_OUT_OF_MEMORY 0xFFFF000C
#define TEEC_ERROR_BUSY 0xFFFF000D
#define TEEC_ERROR_COMMUNICATION 0xFFFF000E
#define TEEC_ERROR_SECURITY 0xFFFF000F
#define TEEC_ERROR_SHORT_BUFFER 0xFFFF0010
#define TEEC_ERROR_EXTERNAL_CANCEL 0xFFFF0011
#define TEEC_ERROR_TARGET_DEAD 0xFFFF3024

/* Open and invoke report API origin when they reject the parameters, and TEE origin until the call
   gets further; values come back only when the origin is TRUSTED_APP. */
#define TEEC_ORIGIN_API 0x00000001
#define TEEC_ORIGIN_COMMS 0x00000002
#define TEEC_ORIGIN_TEE 0x00000003
#define TEEC_ORIGIN_TRUSTED_APP 0x00000004

/* The low two bits give the direction (1 input, 2 output, 3 both) for values, temporary references
   and partial references alike; a registered reference reaches the TA as a plain memory reference
   of that direction. */
#define TEEC_NONE 0x00000000
#define TEEC_VALUE_INPUT 0x00000001
#define TEEC_VALUE_OUTPUT 0x00000002
#define TEEC_VALUE_INOUT 0x00000003
#define TEEC_MEMREF_TEMP_INPUT 0x00000005
#define TEEC_MEMREF_TEMP_OUTPUT 0x00000006
#define TEEC_MEMREF_TEMP_INOUT 0x00000007
/* Covers the parent's whole buffer in the direction of the parent's flags, ignoring the
   reference's own offset and size; a parent with neither flag gives TEEC_ERROR_BAD_PARAMETERS. */
#define TEEC_MEMREF_WHOLE 0x0000000C
/* The parent's flags must include the direction, and offset plus size must stay inside the parent:
   with a parent of 16 bytes, offset 12 and size 8 are rejected because 8 > 16 - 12. */
#define TEEC_MEMREF_PARTIAL_INPUT 0x0000000D
#define TEEC_MEMREF_PARTIAL_OUTPUT 0x0000000E
#define TEEC_MEMREF_PARTIAL_INOUT 0x0000000F

/* Registering or allocating with any other bit set fails with TEEC_ERROR_BAD_PARAMETERS. */
#define TEEC_MEM_INPUT 0x00000001
#define TEEC_MEM_OUTPUT 0x00000002

/* The method becomes the login of the client identity the TA sees; connectionData is ignored. */
#define TEEC_LOGIN_PUBLIC 0x00000000
#define TEEC_LOGIN_USER 0x00000001
#define TEEC_LOGIN_GROUP 0x00000002
#define TEEC_LOGIN_APPLICATION 0x00000004
#define TEEC_LOGIN_USER_APPLICATION 0x00000005
#define TEEC_LOGIN_GROUP_APPLICATION 0x00000006

/* TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE) is 1 | 6 << 4
   = 0x61. */
#define TEEC_PARAM_TYPES(t0, t1, t2, t3)                                                           \
    ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) | ((uint32_t)(t3) << 12))
/* For 0x61 and i = 1, (0x61 >> 4) & 0xF gives 6. */
#define TEEC_PARAM_TYPE_GET(t, i) (((uint32_t)(t) >> ((i)*4)) & 0xF)

typedef uint32_t TEEC_Result;

/* Copied byte for byte into a TEE_UUID, so the field order and sizes must match that type. */
typedef struct {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint8_t clockSeqAndNode[8];
} TEEC_UUID;

/* InitializeContext sets imp; FinalizeContext closes the sessions still open under it, then frees
   imp and sets it to null. */
typedef struct {
    struct teehost_client_context *imp;
} TEEC_Context;

/* imp stays null when opening fails and returns to null on close; invoking through a null imp
   gives TEEC_ERROR_BAD_PARAMETERS. */
typedef struct {
    struct teehost_client_session *imp;
} TEEC_Session;

typedef struct {
    void *buffer;
    size_t size;
    uint32_t flags;
    /* Private to the implementation. */
    struct {
        void *allocated; /* the buffer TEEC_AllocateSharedMemory made, else NULL */
        /* Holds a marker value only between a successful register or allocate and the release, so
           zero-filled or released memory fails the check for registered references. */
        uint32_t registered;
    } imp;
} TEEC_SharedMemory;

/* A null buffer is accepted only with size 0; after the call, size holds what the TA reported. */
typedef struct {
    void *buffer;
    size_t size;
} TEEC_TempMemoryReference;

/* offset and size are read only for the partial types. */
typedef struct {
    TEEC_SharedMemory *parent;
    size_t size;
    size_t offset;
} TEEC_RegisteredMemoryReference;

/* A value of output type reaches the TA as zeros. */
typedef struct {
    uint32_t a;
    uint32_t b;
} TEEC_Value;

typedef union {
    TEEC_TempMemoryReference tmpref;
    TEEC_RegisteredMemoryReference memref;
    TEEC_Value value;
} TEEC_Parameter;

/* started becomes 1 once the parameters are accepted; only InvokeCommand sets session. */
typedef struct {
    uint32_t started;
    uint32_t paramTypes;
    TEEC_Parameter params[TEEC_CONFIG_PAYLOAD_REF_COUNT];
    TEEC_Session *session;
} TEEC_Operation;

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context);
/* Copies the session set under the lock and closes the sessions outside it, because
   TEEC_CloseSession takes the same mutex. */
void TEEC_FinalizeContext(TEEC_Context *context);
/* The session is recorded in the context only on success; on failure, memory references still come
   back as the TA left them. */
TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin);
/* Does nothing for a null or already closed session. */
void TEEC_CloseSession(TEEC_Session *session);
TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID, TEEC_Operation *operation,
                               uint32_t *returnOrigin);
/* The client's buffer is used in place, with no copy; a null buffer is accepted only with size 0. */
TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem);
/* Allocates at least one byte, so size 0 still gets a buffer; on failure buffer is set to null. */
TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem);
/* Frees only a buffer that AllocateSharedMemory made, then clears buffer and size; clearing the
   marker makes a second release do nothing. */
void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem);
/* Nothing is ever cancelled on the host: commands run to completion and this does
 * nothing. */
void TEEC_RequestCancellation(TEEC_Operation *operation);

#ifdef __cplusplus
}
#endif

#endif /* TEE_CLIENT_API_H */
