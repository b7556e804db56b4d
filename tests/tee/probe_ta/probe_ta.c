#include <tee_internal_api.h>
#include <trace.h>

#include "probe_ta.h"

static const TEE_UUID probeUuid = PROBE_TA_UUID;

/* What the next instance's TA_CreateEntryPoint returns (instances share the globals). */
static TEE_Result nextCreateResult = TEE_SUCCESS;

#define EXHAUST_MAX 1000
static void *exhaustHandles[EXHAUST_MAX];

/* Instances whose create entry point has run and whose destroy entry point has not. */
static int liveInstances;

TEE_Result TA_CreateEntryPoint(void)
{
    TEE_Result res = nextCreateResult;

    nextCreateResult = TEE_SUCCESS;
    if (res == TEE_SUCCESS)
        liveInstances++;
    return res;
}

void TA_DestroyEntryPoint(void)
{
    liveInstances--;
}

/* The session context holds the handle PROBE_HOLD leaves open. */
TEE_Result TA_OpenSessionEntryPoint(uint32_t t, TEE_Param p[TEE_NUM_PARAMS], void **ctx)
{
    if (liveInstances <= 0)
        return TEE_ERROR_BAD_STATE;
    if (t == TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, 0, 0, 0) && p[0].value.a)
        return p[0].value.a;
    *ctx = TEE_Malloc(sizeof(TEE_ObjectHandle), TEE_MALLOC_FILL_ZERO);
    return *ctx ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

void TA_CloseSessionEntryPoint(void *ctx)
{
    TEE_CloseObject(*(TEE_ObjectHandle *)ctx);
    TEE_Free(ctx);
}

static TEE_Result aes(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_Attribute attr;
    uint8_t *in = p[1].memref.buffer;
    size_t inLength = p[1].memref.size - 16;
    size_t first = p[3].value.b;
    size_t room = p[2].memref.size;
    size_t done = room;
    TEE_Result res;

    res = TEE_AllocateTransientObject(TEE_TYPE_AES, (uint32_t)(8 * p[0].memref.size), &key);
    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, p[0].memref.buffer, p[0].memref.size);
    res = TEE_PopulateTransientObject(key, &attr, 1);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(&op, TEE_ALG_AES_CBC_NOPAD,
                                    p[3].value.a ? TEE_MODE_DECRYPT : TEE_MODE_ENCRYPT,
                                    (uint32_t)(8 * p[0].memref.size));
    if (res == TEE_SUCCESS)
        res = TEE_SetOperationKey(op, key);
    if (res == TEE_SUCCESS) {
        TEE_CipherInit(op, in, 16);
        res = TEE_CipherUpdate(op, in + 16, first, p[2].memref.buffer, &done);
    }
    if (res == TEE_SUCCESS) {
        size_t rest = room - done;

        res = TEE_CipherDoFinal(op, in + 16 + first, inLength - first,
                                (uint8_t *)p[2].memref.buffer + done, &rest);
        if (res == TEE_SUCCESS)
            p[2].memref.size = done + rest;
        else if (res == TEE_ERROR_SHORT_BUFFER)
            p[2].memref.size = done + rest;
    } else if (res == TEE_ERROR_SHORT_BUFFER) {
        p[2].memref.size = done;
    }
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return res;
}

static TEE_Result digest(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    size_t half = p[0].memref.size / 2;
    size_t length = p[2].memref.size;
    TEE_Result res = TEE_AllocateOperation(&op, p[1].value.a, TEE_MODE_DIGEST, 0);

    if (res != TEE_SUCCESS)
        return res;
    TEE_DigestUpdate(op, p[0].memref.buffer, half);
    res = TEE_DigestDoFinal(op, (uint8_t *)p[0].memref.buffer + half, p[0].memref.size - half,
                            p[2].memref.buffer, &length);
    p[2].memref.size = length;
    TEE_FreeOperation(op);
    return res;
}

static TEE_Result openTwice(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle a = TEE_HANDLE_NULL;
    TEE_ObjectHandle b = TEE_HANDLE_NULL;
    TEE_Result res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer,
                                              p[0].memref.size, p[1].value.a, &a);

    if (res != TEE_SUCCESS)
        return res;
    res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                   p[1].value.b, &b);
    TEE_CloseObject(b);
    TEE_CloseObject(a);
    return res;
}

static TEE_Result callTa(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res = TEE_OpenTASession(&probeUuid, TEE_TIMEOUT_INFINITE, 0, NULL, &session,
                                       &origin);

    if (res != TEE_SUCCESS)
        return res;
    TEE_MemFill(params, 0, sizeof(params));
    params[0].memref.buffer = p[2].memref.buffer;
    params[0].memref.size = p[2].memref.size;
    p[1].value.a = TEE_InvokeTACommand(session, TEE_TIMEOUT_INFINITE, p[0].value.a,
                                       TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT, 0, 0, 0),
                                       params, &origin);
    p[1].value.b = origin;
    p[2].memref.size = params[0].memref.size;
    TEE_CloseTASession(session);
    return TEE_SUCCESS;
}

static TEE_Result hold(TEE_ObjectHandle *held, TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_CloseObject(*held);
    *held = TEE_HANDLE_NULL;
    if (p[1].value.b)
        return TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer,
                                          p[0].memref.size, p[1].value.a, TEE_HANDLE_NULL,
                                          NULL, 0, held);
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                    p[1].value.a, held);
}

/* The first-use pattern of a TA that creates its key once: create without overwriting,
 * and when another session got there first, open what it created. */
static TEE_Result createOrOpen(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    TEE_Result res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer,
                                                p[0].memref.size, p[1].value.a, TEE_HANDLE_NULL,
                                                p[2].memref.buffer, p[2].memref.size, &object);

    p[3].value.a = 1;
    if (res == TEE_ERROR_ACCESS_CONFLICT) {
        p[3].value.a = 2;
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer,
                                       p[0].memref.size, p[1].value.b, &object);
    }
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_GetObjectInfo1(object, &info);
    p[3].value.b = (uint32_t)info.dataSize;
    TEE_CloseObject(object);
    return res;
}

static TEE_Result forward(uint32_t t, TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res = TEE_OpenTASession(&probeUuid, p[0].value.b, 0, NULL, &session, &origin);
    size_t i;

    if (res != TEE_SUCCESS)
        return res;
    for (i = 0; i < 3; i++)
        params[i] = p[i + 1];
    TEE_MemFill(&params[3], 0, sizeof(params[3]));
    res = TEE_InvokeTACommand(session, p[0].value.b, p[0].value.a,
                              TEE_PARAM_TYPES(TEE_PARAM_TYPE_GET(t, 1), TEE_PARAM_TYPE_GET(t, 2),
                                              TEE_PARAM_TYPE_GET(t, 3), TEE_PARAM_TYPE_NONE),
                              params, &origin);
    for (i = 0; i < 3; i++)
        p[i + 1] = params[i];
    p[0].value.a = origin;
    TEE_CloseTASession(session);
    return res;
}

static TEE_Result openTa(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res;

    if (p[0].memref.size != sizeof(TEE_UUID))
        return TEE_ERROR_BAD_PARAMETERS;
    TEE_MemFill(params, 0, sizeof(params));
    params[0].value.a = p[1].value.a;
    nextCreateResult = p[1].value.b;
    res = TEE_OpenTASession(p[0].memref.buffer, 60000,
                            TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, 0, 0, 0), params,
                            &session, &origin);
    nextCreateResult = TEE_SUCCESS;
    p[1].value.a = origin;
    TEE_CloseTASession(session);
    return res;
}

static TEE_Result allocateOne(uint32_t what, void **handle)
{
    switch (what) {
    case PROBE_EXHAUST_AES_OBJECT:
        return TEE_AllocateTransientObject(TEE_TYPE_AES, 256, (TEE_ObjectHandle *)handle);
    case PROBE_EXHAUST_RSA_OBJECT:
        return TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 2048,
                                           (TEE_ObjectHandle *)handle);
    case PROBE_EXHAUST_DIGEST:
        return TEE_AllocateOperation((TEE_OperationHandle *)handle, TEE_ALG_SHA256,
                                     TEE_MODE_DIGEST, 0);
    case PROBE_EXHAUST_AES_CIPHER:
        return TEE_AllocateOperation((TEE_OperationHandle *)handle, TEE_ALG_AES_CBC_NOPAD,
                                     TEE_MODE_ENCRYPT, 256);
    default:
        return TEE_AllocateOperation((TEE_OperationHandle *)handle,
                                     TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, 2048);
    }
}

/* Allocates until the TEE says TEE_ERROR_OUT_OF_MEMORY, then frees them all; returns how
 * many fitted, or the first other result. */
static TEE_Result fillUp(uint32_t what, uint32_t *count)
{
    TEE_Result res = TEE_SUCCESS;
    uint32_t i;

    for (*count = 0; *count < EXHAUST_MAX; (*count)++) {
        res = allocateOne(what, &exhaustHandles[*count]);
        if (res != TEE_SUCCESS)
            break;
    }
    if (*count < EXHAUST_MAX && exhaustHandles[*count] != TEE_HANDLE_NULL)
        res = TEE_ERROR_GENERIC; /* a failed allocation leaves the handle null */
    else if (res == TEE_ERROR_OUT_OF_MEMORY)
        res = TEE_SUCCESS;
    for (i = 0; i < *count; i++) {
        if (what <= PROBE_EXHAUST_RSA_OBJECT)
            TEE_FreeTransientObject(exhaustHandles[i]);
        else
            TEE_FreeOperation(exhaustHandles[i]);
    }
    return res;
}

static TEE_Result exhaust(TEE_Param p[TEE_NUM_PARAMS])
{
    void *first = TEE_Malloc(p[0].value.b, 0);
    uint32_t again = 0;
    TEE_Result res;

    if (!first && p[0].value.b)
        return TEE_ERROR_OUT_OF_MEMORY;
    res = fillUp(p[0].value.a, &p[1].value.a);
    if (res == TEE_SUCCESS)
        res = fillUp(p[0].value.a, &again);
    p[1].value.b = again == p[1].value.a;
    TEE_Free(first);
    return res;
}

static TEE_Result rsaModulus(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_Attribute attrs[2];
    /* Room for the modulus as given: its leading zero bytes count towards the size. */
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY,
                                                 (uint32_t)(8 * p[0].memref.size), &key);

    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attrs[0], TEE_ATTR_RSA_MODULUS, p[0].memref.buffer, p[0].memref.size);
    TEE_InitRefAttribute(&attrs[1], TEE_ATTR_RSA_PUBLIC_EXPONENT, p[1].memref.buffer,
                         p[1].memref.size);
    res = TEE_PopulateTransientObject(key, attrs, 2);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectBufferAttribute(key, TEE_ATTR_RSA_MODULUS, p[2].memref.buffer,
                                           &p[2].memref.size);
    TEE_FreeTransientObject(key);
    return res;
}

static TEE_Result trace(TEE_Param p[TEE_NUM_PARAMS])
{
    switch (p[0].value.a) {
    case 1:
        EMSG("probe trace %u", p[0].value.b);
        break;
    case 2:
        IMSG("probe trace %u", p[0].value.b);
        break;
    case 3:
        DMSG("probe trace %u\n", p[0].value.b);
        break;
    default:
        FMSG("probe trace %u", p[0].value.b);
        break;
    }
    return TEE_SUCCESS;
}

TEE_Result TA_InvokeCommandEntryPoint(void *ctx, uint32_t command, uint32_t t,
                                      TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    TEE_Result res;
    size_t i;
    void *block;

    switch (command) {
    case PROBE_PANIC:
        TEE_Panic(0xABCD);
    case PROBE_BAD_HANDLE:
        TEE_CloseObject((TEE_ObjectHandle)(uintptr_t)0x4242);
        return TEE_SUCCESS;
    case PROBE_DOUBLE_FREE:
        TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);
        TEE_FreeOperation(op);
        TEE_FreeOperation(op);
        return TEE_SUCCESS;
    case PROBE_OVERRUN:
        TEE_GenerateRandom(p[0].memref.buffer, p[0].memref.size + 1);
        return TEE_SUCCESS;
    case PROBE_HOLD_AND_PANIC:
        block = TEE_Malloc(100, 0);
        (void)block;
        TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object);
        TEE_AllocateOperation(&op, TEE_ALG_SHA1, TEE_MODE_DIGEST, 0);
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       TEE_DATA_FLAG_ACCESS_READ |
                                           TEE_DATA_FLAG_ACCESS_WRITE_META,
                                       &object);
        TEE_Panic(res);
    case PROBE_LEAK:
        return TEE_Malloc(16, 0) ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
    case PROBE_AES:
        return aes(p);
    case PROBE_DIGEST:
        return digest(p);
    case PROBE_DEVICE_ID:
        if (p[0].memref.size < sizeof(TEE_UUID))
            return TEE_ERROR_SHORT_BUFFER;
        p[0].memref.size = sizeof(TEE_UUID);
        return TEE_GetPropertyAsUUID(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.deviceID",
                                     p[0].memref.buffer);
    case PROBE_CREATE:
        res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer,
                                         p[0].memref.size, p[1].value.a, TEE_HANDLE_NULL,
                                         p[2].memref.buffer, p[2].memref.size, &object);
        TEE_CloseObject(object);
        return res;
    case PROBE_OPEN_INFO:
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       p[1].value.a, &object);
        if (res != TEE_SUCCESS)
            return res;
        res = TEE_GetObjectInfo1(object, &info);
        p[2].value.a = (uint32_t)info.dataSize;
        p[2].value.b = info.objectType;
        TEE_CloseObject(object);
        return res;
    case PROBE_OPEN_TWICE:
        return openTwice(p);
    case PROBE_DELETE:
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       TEE_DATA_FLAG_ACCESS_WRITE_META, &object);
        if (res != TEE_SUCCESS)
            return res;
        return TEE_CloseAndDeletePersistentObject1(object);
    case PROBE_CALL_TA:
        return callTa(p);
    case PROBE_ECHO_INC:
        for (i = 0; i < p[0].memref.size; i++)
            ((uint8_t *)p[0].memref.buffer)[i]++;
        if (p[0].memref.size)
            p[0].memref.size--;
        return TEE_SUCCESS;
    case PROBE_HEAP_LIMIT: {
        uint32_t dataSize = 0;
        void *tooBig;

        TEE_GetPropertyAsU32(TEE_PROPSET_CURRENT_TA, "gpd.ta.dataSize", &dataSize);
        tooBig = TEE_Malloc(dataSize + 1, 0);
        block = TEE_Malloc(1000, 0);
        res = (!tooBig && block && dataSize) ? TEE_SUCCESS : TEE_ERROR_GENERIC;
        TEE_Free(tooBig);
        TEE_Free(block);
        return res;
    }
    case PROBE_ASK_MORE:
        p[0].memref.size += 10;
        return TEE_ERROR_SHORT_BUFFER;
    case PROBE_HOLD:
        return hold(ctx, p);
    case PROBE_RELEASE:
        TEE_CloseObject(*(TEE_ObjectHandle *)ctx);
        *(TEE_ObjectHandle *)ctx = TEE_HANDLE_NULL;
        return TEE_SUCCESS;
    case PROBE_CREATE_OR_OPEN:
        return createOrOpen(p);
    case PROBE_FORWARD:
        return forward(t, p);
    case PROBE_VALUES:
        p[0].value.a++;
        p[0].value.b++;
        p[1].value.a = 7;
        p[1].value.b = 8;
        return TEE_SUCCESS;
    case PROBE_OPEN_TA:
        return openTa(p);
    case PROBE_EXHAUST:
        return exhaust(p);
    case PROBE_RSA_MODULUS:
        return rsaModulus(p);
    case PROBE_TRACE:
        return trace(p);
    default:
        return TEE_ERROR_BAD_PARAMETERS;
    }
}
