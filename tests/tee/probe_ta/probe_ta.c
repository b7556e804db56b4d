/*
 * Build settings for the multi-session probe TA: its UUID, session flag, stack and heap sizes.
 */
#include <tee_internal_api.h>
#include <trace.h>

#include "probe_ta.h"

/* UUID of this same TA, used by callTa and forward to open a session to it from inside the TA. */
static const TEE_UUID probeUuid = PROBE_TA_UUID;

/* What the next instance's TA_CreateEntryPoint returns (instances share the globals). */
static TEE_Result nextCreateResult = TEE_SUCCESS;

#define EXHAUST_MAX 1000
/* Filled by fillUp, which relies on a failed allocation leaving its slot null; static storage
   starts all-null, and at 1000 pointers the array is larger than the 2 KiB TA_STACK_SIZE of the
   multi-session build. */
static void *exhaustHandles[EXHAUST_MAX];

/* Instances whose create entry point has run and whose destroy entry point has not. */
static int liveInstances;

/* Hands out the pending nextCreateResult once and resets it to success, so only the instance
   created right after openTa set it fails; only successful creates are counted in liveInstances. */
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
    /* Refuses sessions unless some instance has been created and not yet destroyed. */
    if (liveInstances <= 0)
        return TEE_ERROR_BAD_STATE;
    /* With exactly one value-input parameter, a nonzero value.a is returned as the open result
       itself; openTa uses this to make a session open fail with a code of the client's choosing. */
    if (t == TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, 0, 0, 0) && p[0].value.a)
        return p[0].value.a;
    *ctx = TEE_Malloc(sizeof(TEE_ObjectHandle), TEE_MALLOC_FILL_ZERO);
    /* Zero-filled, so the slot starts as TEE_HANDLE_NULL and a session that never used PROBE_HOLD
       closes a null handle on exit. */
    return *ctx ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

void TA_CloseSessionEntryPoint(void *ctx)
{
    /* Closes the handle PROBE_HOLD left open, if any, before freeing the slot itself. */
    TEE_CloseObject(*(TEE_ObjectHandle *)ctx);
    TEE_Free(ctx);
}

/* p[0] is the key, p[1] a 16-byte IV followed by the data, p[2] the output, p[3].value.a nonzero
   for decrypt and p[3].value.b how many data bytes go through TEE_CipherUpdate; the rest go
   through TEE_CipherDoFinal. */
static TEE_Result aes(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_Attribute attr;
    uint8_t *in = p[1].memref.buffer;
    /* Data length without the IV: a 48-byte p[1] carries 32 data bytes. */
    size_t inLength = p[1].memref.size - 16;
    size_t first = p[3].value.b;
    size_t room = p[2].memref.size;
    /* done starts as the whole output room and comes back from the update as the bytes it wrote. */
    size_t done = room;
    TEE_Result res;

    /* Key size in bits follows the key buffer: a 16-byte key gives 128 bits, used again for the
       operation. */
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
        /* Room left for the final step: with 32 bytes of room and 16 written by the update,
           DoFinal gets 16. */
        size_t rest = room - done;

        res = TEE_CipherDoFinal(op, in + 16 + first, inLength - first,
                                (uint8_t *)p[2].memref.buffer + done, &rest);
        /* On success or a short final buffer, the reported size is the update's output plus what
           DoFinal wrote or asked for. */
        if (res == TEE_SUCCESS)
            p[2].memref.size = done + rest;
        else if (res == TEE_ERROR_SHORT_BUFFER)
            p[2].memref.size = done + rest;
    } else if (res == TEE_ERROR_SHORT_BUFFER) {
        /* A short buffer in the update itself reports only the size the update asked for. */
        p[2].memref.size = done;
    }
    /* Reached on every path after the key was allocated, including when op is still
       TEE_HANDLE_NULL. */
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return res;
}

/* p[0] is the data, p[1].value.a the algorithm ID and p[2] the output; the data is split between
   update and final, e.g. 7 bytes go as 3 then 4. */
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
    /* Written even on failure, so a short buffer reports the size the digest needs. */
    p[2].memref.size = length;
    TEE_FreeOperation(op);
    return res;
}

/* Opens the object named by p[0] with flags p[1].value.a, then again with p[1].value.b while the
   first handle is still open, and returns only the second open's result. */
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
    /* Both handles are closed before returning the second open's result. */
    TEE_CloseObject(b);
    TEE_CloseObject(a);
    return res;
}

/* Invokes command p[0].value.a in a fresh session to this same TA with p[2] as its single in/out
   buffer; the inner result goes to p[1].value.a, its origin to p[1].value.b and the updated size
   to p[2]. */
static TEE_Result callTa(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res =
            TEE_OpenTASession(&probeUuid, TEE_TIMEOUT_INFINITE, 0, NULL, &session, &origin);

    if (res != TEE_SUCCESS)
        return res;
    /* Zeroes the three unused parameter slots so the call carries no stack contents. */
    TEE_MemFill(params, 0, sizeof(params));
    params[0].memref.buffer = p[2].memref.buffer;
    params[0].memref.size = p[2].memref.size;
    p[1].value.a = TEE_InvokeTACommand(session, TEE_TIMEOUT_INFINITE, p[0].value.a,
                                       TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT, 0, 0, 0),
                                       params, &origin);
    p[1].value.b = origin;
    p[2].memref.size = params[0].memref.size;
    TEE_CloseTASession(session);
    /* Success here only means the session opened; the inner command's result is in p[1].value.a. */
    return TEE_SUCCESS;
}

/* held is the session slot; p[1].value.b nonzero creates an empty object with flags p[1].value.a,
   zero opens the existing one with those flags. */
static TEE_Result hold(TEE_ObjectHandle *held, TEE_Param p[TEE_NUM_PARAMS])
{
    /* Closes the previous held handle first, so repeated PROBE_HOLD calls keep only one handle
       open per session. */
    TEE_CloseObject(*held);
    *held = TEE_HANDLE_NULL;
    if (p[1].value.b)
        return TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                          p[1].value.a, TEE_HANDLE_NULL, NULL, 0, held);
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

    /* Records which path succeeded: 1 for a fresh create with flags p[1].value.a, 2 for an open
       with flags p[1].value.b after the create met an access conflict. */
    p[3].value.a = 1;
    if (res == TEE_ERROR_ACCESS_CONFLICT) {
        p[3].value.a = 2;
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       p[1].value.b, &object);
    }
    /* Any other create failure, or a failed open, returns without a size in p[3].value.b. */
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_GetObjectInfo1(object, &info);
    /* Data size of whatever object was created or opened, so the client can tell whose initial
       data it holds. */
    p[3].value.b = (uint32_t)info.dataSize;
    TEE_CloseObject(object);
    return res;
}

/* p[0].value.a is the command and p[0].value.b the timeout for both open and invoke; slots 1 to 3
   move down to 0 to 2 with their types taken from t, so a caller's p[1] memref reaches the inner
   command as p[0]. */
static TEE_Result forward(uint32_t t, TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res = TEE_OpenTASession(&probeUuid, p[0].value.b, 0, NULL, &session, &origin);
    size_t i;

    /* If the open fails, p is left untouched and no origin is reported. */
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
    /* Overwrites the command ID with the return origin of the inner invoke. */
    p[0].value.a = origin;
    TEE_CloseTASession(session);
    return res;
}

/* p[0] holds the target UUID; p[1].value.a reaches the target's open entry point as
   params[0].value.a, and p[1].value.b becomes the create result of the next instance of this TA. */
static TEE_Result openTa(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param params[TEE_NUM_PARAMS];
    uint32_t origin = 0;
    TEE_Result res;

    /* The buffer must be exactly one TEE_UUID, 16 bytes. */
    if (p[0].memref.size != sizeof(TEE_UUID))
        return TEE_ERROR_BAD_PARAMETERS;
    TEE_MemFill(params, 0, sizeof(params));
    params[0].value.a = p[1].value.a;
    nextCreateResult = p[1].value.b;
    /* Waits at most 60000 ms for the target session. */
    res = TEE_OpenTASession(p[0].memref.buffer, 60000,
                            TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, 0, 0, 0), params, &session,
                            &origin);
    /* Reset right after the open, so a value no new instance consumed cannot make a later create
       fail. */
    nextCreateResult = TEE_SUCCESS;
    p[1].value.a = origin;
    TEE_CloseTASession(session);
    return res;
}

/* Maps a PROBE_EXHAUST kind to one allocation; any unlisted kind falls to an RSA signing
   operation. fillUp frees kinds up to PROBE_EXHAUST_RSA_OBJECT as transient objects and the rest
   as operations, so this mapping and that test must agree. */
static TEE_Result allocateOne(uint32_t what, void **handle)
{
    switch (what) {
    case PROBE_EXHAUST_AES_OBJECT:
        return TEE_AllocateTransientObject(TEE_TYPE_AES, 256, (TEE_ObjectHandle *)handle);
    case PROBE_EXHAUST_RSA_OBJECT:
        return TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 2048, (TEE_ObjectHandle *)handle);
    case PROBE_EXHAUST_DIGEST:
        return TEE_AllocateOperation((TEE_OperationHandle *)handle, TEE_ALG_SHA256, TEE_MODE_DIGEST,
                                     0);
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

    /* Stops at the first failure, leaving *count as the number of successful allocations, or at
       EXHAUST_MAX with the result still success. */
    for (*count = 0; *count < EXHAUST_MAX; (*count)++) {
        res = allocateOne(what, &exhaustHandles[*count]);
        if (res != TEE_SUCCESS)
            break;
    }
    if (*count < EXHAUST_MAX && exhaustHandles[*count] != TEE_HANDLE_NULL)
        res = TEE_ERROR_GENERIC; /* a failed allocation leaves the handle null */
    else if (res == TEE_ERROR_OUT_OF_MEMORY)
        res = TEE_SUCCESS;
    /* Frees only the handles that were allocated, in slots 0 to count-1. */
    for (i = 0; i < *count; i++) {
        if (what <= PROBE_EXHAUST_RSA_OBJECT)
            TEE_FreeTransientObject(exhaustHandles[i]);
        else
            TEE_FreeOperation(exhaustHandles[i]);
    }
    return res;
}

/* p[0].value.a is the kind and p[0].value.b a byte count kept allocated throughout; p[1].value.a
   gets how many fitted, p[1].value.b is 1 when a second fill after freeing reached the same count. */
static TEE_Result exhaust(TEE_Param p[TEE_NUM_PARAMS])
{
    void *first = TEE_Malloc(p[0].value.b, 0);
    uint32_t again = 0;
    TEE_Result res;

    /* A zero-byte request may legitimately return no block, so only a nonzero request counts as
       out of memory. */
    if (!first && p[0].value.b)
        return TEE_ERROR_OUT_OF_MEMORY;
    res = fillUp(p[0].value.a, &p[1].value.a);
    if (res == TEE_SUCCESS)
        res = fillUp(p[0].value.a, &again);
    p[1].value.b = again == p[1].value.a;
    TEE_Free(first);
    return res;
}

/* p[0] is the modulus and p[1] the public exponent; the modulus is read back from the key into
   p[2], whose size is updated. A 129-byte modulus with a leading zero byte gives a 1032-bit key
   object. */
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

/* p[0].value.a picks the level: 1 error, 2 info, 3 debug (with a trailing newline in the format),
   anything else flow; p[0].value.b is the number printed. */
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

static TEE_Result mark(TEE_Param p[TEE_NUM_PARAMS])
{
    uint8_t *out = p[0].memref.buffer;
    size_t i;

    /* Writes 0xA0, 0xA1 and so on; the byte value wraps to 0x00 at index 96. */
    for (i = 0; i < p[0].memref.size; i++)
        out[i] = (uint8_t)(0xA0 + i);
    /* Panics after the buffer is written, so the client sees whether those writes reach it. */
    if (p[1].value.b == PROBE_MARK_PANIC)
        TEE_Panic(0);
    /* The client chooses both the reported size and the result, e.g. a short-buffer code with a
       larger size. */
    p[0].memref.size = p[1].value.a;
    return p[1].value.b;
}

static TEE_Result readTwice(TEE_Param p[TEE_NUM_PARAMS])
{
    /* volatile forces both reads of in[0] to load from the buffer rather than reuse the first
       value. */
    const volatile uint8_t *in = p[0].memref.buffer;
    uint8_t scratch;

    if (!p[0].memref.size)
        return TEE_ERROR_BAD_PARAMETERS;
    p[1].value.a = in[0];
    /* A TEE call between the two reads; the client compares p[1].value.a and p[1].value.b to see
       whether the byte changed meanwhile. */
    TEE_GenerateRandom(&scratch, 1);
    p[1].value.b = in[0];
    return TEE_SUCCESS;
}

/* Finds operand `index` in a list of sign byte, 2-byte length and magnitude. */
static int operandBytes(const TEE_Param *list, uint32_t index, int32_t *sign, const uint8_t **bytes,
                        size_t *length)
{
    const uint8_t *p = list->memref.buffer;
    size_t left = list->memref.size;
    uint32_t i;

    /* Walks index+1 records, so the outputs end up describing the last one; e.g. bytes 01 00 02 12
       34 make operand 0 negative with magnitude 12 34. */
    for (i = 0; i <= index; i++) {
        /* Fails when a header is cut short or a magnitude runs past the end of the list. */
        if (left < 3)
            return 0;
        *sign = p[0] ? -1 : 1;
        *length = ((size_t)p[1] << 8) | p[2];
        *bytes = p + 3;
        if (left - 3 < *length)
            return 0;
        p += 3 + *length;
        left -= 3 + *length;
    }
    return 1;
}

/* Operand `index` as a new big integer with room for it and at least `bits`; NULL when
 * there is no such operand. */
static TEE_BigInt *operand(const TEE_Param *list, uint32_t index, uint32_t bits)
{
    const uint8_t *bytes;
    size_t length;
    int32_t sign;
    size_t words;
    TEE_BigInt *n;

    if (!operandBytes(list, index, &sign, &bytes, &length))
        return NULL;
    /* The operand always gets room for its own bytes: a 3-byte magnitude with bits 0 gets 24 bits. */
    if (8 * length > bits)
        bits = (uint32_t)(8 * length);
    words = TEE_BigIntSizeInU32(bits);
    n = TEE_Malloc(words * sizeof(uint32_t), TEE_MALLOC_NO_FILL);
    if (!n)
        return NULL;
    TEE_BigIntInit(n, words);
    if (TEE_BigIntConvertFromOctetString(n, bytes, length, sign) != TEE_SUCCESS) {
        TEE_Free(n);
        return NULL;
    }
    return n;
}

/* p[0].value.a selects the operation and p[0].value.b the result size in bits; p[1] holds the
   operand list, p[2] receives a sign byte then the magnitude, and p[3] carries scalar inputs and
   outputs. */
static TEE_Result bigint(TEE_Param p[TEE_NUM_PARAMS])
{
    uint32_t what = p[0].value.a;
    size_t words = TEE_BigIntSizeInU32(p[0].value.b);
    TEE_BigInt *result = TEE_Malloc(words * sizeof(uint32_t), TEE_MALLOC_NO_FILL);
    TEE_BigInt *op[3];
    TEE_BigInt *shown = result;
    uint8_t *out = p[2].memref.buffer;
    const uint8_t *bytes;
    size_t length;
    int32_t sign;
    TEE_Result res = TEE_SUCCESS;
    uint32_t i;

    if (!result)
        return TEE_ERROR_OUT_OF_MEMORY;
    /* Missing operands stay NULL; the in-place cases give the operand that receives the result,
       op[0] for ADD_ALIAS and op[1] for MULMOD_ALIAS, room for p[0].value.b bits. */
    for (i = 0; i < 3; i++)
        op[i] = operand(&p[1], i,
                        (what == PROBE_BIGINT_ADD_ALIAS && i == 0) ||
                                        (what == PROBE_BIGINT_MULMOD_ALIAS && i == 1)
                                ? p[0].value.b
                                : 0);
    TEE_BigIntInit(result, words);
    switch (what) {
    case PROBE_BIGINT_ADD:
        TEE_BigIntAdd(result, op[0], op[1]);
        break;
    case PROBE_BIGINT_SUB:
        TEE_BigIntSub(result, op[0], op[1]);
        break;
    case PROBE_BIGINT_MUL:
        TEE_BigIntMul(result, op[0], op[1]);
        break;
    case PROBE_BIGINT_MOD:
        TEE_BigIntMod(result, op[0], op[1]);
        break;
    case PROBE_BIGINT_MULMOD:
        TEE_BigIntMulMod(result, op[0], op[1], op[2]);
        break;
    case PROBE_BIGINT_ADD_ALIAS:
        TEE_BigIntAdd(op[0], op[0], op[1]);
        shown = op[0];
        break;
    case PROBE_BIGINT_MULMOD_ALIAS:
        TEE_BigIntMulMod(op[1], op[0], op[1], op[2]);
        shown = op[1];
        break;
    case PROBE_BIGINT_CMP:
        p[3].value.a = (uint32_t)TEE_BigIntCmp(op[0], op[1]);
        break;
    case PROBE_BIGINT_CMP_S32:
        p[3].value.a = (uint32_t)TEE_BigIntCmpS32(op[0], (int32_t)p[3].value.a);
        break;
    case PROBE_BIGINT_FROM_S32:
        TEE_BigIntConvertFromS32(result, (int32_t)p[3].value.a);
        break;
    case PROBE_BIGINT_FROM_OCTETS:
        /* Seeds 7 so the client sees whether the conversion changed result; the conversion's own
           code goes to p[3].value.b, and without an operand the 7 remains. */
        TEE_BigIntConvertFromS32(result, 7);
        if (operandBytes(&p[1], 0, &sign, &bytes, &length))
            p[3].value.b = TEE_BigIntConvertFromOctetString(result, bytes, length, sign);
        break;
    default:
        /* Covers the whole result buffer, including what TEE_BigIntInit wrote, with the byte in
           p[3].value.a before adding into it. */
        TEE_MemFill(result, p[3].value.a, words * sizeof(uint32_t));
        TEE_BigIntAdd(result, op[0], op[1]);
        break;
    }
    /* Even an empty magnitude needs the sign byte, so a zero-byte buffer reports size 1. */
    if (p[2].memref.size < 1) {
        res = TEE_ERROR_SHORT_BUFFER;
        p[2].memref.size = 1;
    } else {
        /* Sign byte is 1 for a negative value: -258 comes out as 01 01 02 with size 3. */
        out[0] = TEE_BigIntCmpS32(shown, 0) < 0;
        length = p[2].memref.size - 1;
        res = TEE_BigIntConvertToOctetString(out + 1, &length, shown);
        p[2].memref.size = length + 1;
    }
    /* Operands that were never found are NULL here. */
    for (i = 0; i < 3; i++)
        TEE_Free(op[i]);
    TEE_Free(result);
    return res;
}

/* Big-endian 65537, the fixed public exponent for rsaVerify. */
static const uint8_t exponent65537[] = { 1, 0, 1 };
static const uint8_t aesKey[16] = { 0x2b, 0x7e, 0x15, 0x16 };

/* p[0] is the modulus, p[1].value.a the algorithm, p[1].value.b the usage mask set before the key
   is attached, p[2] the digest and p[3] the signature; the verify result is returned. */
static TEE_Result rsaVerify(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_Attribute attrs[2];
    uint32_t bits = (uint32_t)(8 * p[0].memref.size);
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY, bits, &key);

    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attrs[0], TEE_ATTR_RSA_MODULUS, p[0].memref.buffer, p[0].memref.size);
    TEE_InitRefAttribute(&attrs[1], TEE_ATTR_RSA_PUBLIC_EXPONENT, exponent65537,
                         sizeof(exponent65537));
    res = TEE_PopulateTransientObject(key, attrs, 2);
    if (res == TEE_SUCCESS)
        res = TEE_RestrictObjectUsage1(key, p[1].value.b);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(&op, p[1].value.a, TEE_MODE_VERIFY, bits);
    if (res == TEE_SUCCESS)
        res = TEE_SetOperationKey(op, key);
    if (res == TEE_SUCCESS)
        res = TEE_AsymmetricVerifyDigest(op, NULL, 0, p[2].memref.buffer, p[2].memref.size,
                                         p[3].memref.buffer, p[3].memref.size);
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return res;
}

/* Generates a 1024-bit key pair and signs the digest in p[0] with algorithm p[1].value.a;
   p[2].value.a gets the verify result of that signature and p[2].value.b the result after one bit
   is flipped. */
static TEE_Result rsaSelfVerify(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle sign = TEE_HANDLE_NULL;
    TEE_OperationHandle verify = TEE_HANDLE_NULL;
    /* 128 bytes is one 1024-bit RSA signature. */
    uint8_t signature[128];
    size_t length = sizeof(signature);
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 1024, &key);

    if (res == TEE_SUCCESS)
        res = TEE_GenerateKey(key, 1024, NULL, 0);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(&sign, p[1].value.a, TEE_MODE_SIGN, 1024);
    if (res == TEE_SUCCESS)
        res = TEE_AllocateOperation(&verify, p[1].value.a, TEE_MODE_VERIFY, 1024);
    if (res == TEE_SUCCESS)
        res = TEE_SetOperationKey(sign, key);
    if (res == TEE_SUCCESS)
        res = TEE_SetOperationKey(verify, key);
    if (res == TEE_SUCCESS)
        res = TEE_AsymmetricSignDigest(sign, NULL, 0, p[0].memref.buffer, p[0].memref.size,
                                       signature, &length);
    if (res == TEE_SUCCESS) {
        p[2].value.a = TEE_AsymmetricVerifyDigest(verify, NULL, 0, p[0].memref.buffer,
                                                  p[0].memref.size, signature, length);
        /* Flips the low bit of the middle byte, byte 64 of a 128-byte signature. */
        signature[length / 2] ^= 1;
        p[2].value.b = TEE_AsymmetricVerifyDigest(verify, NULL, 0, p[0].memref.buffer,
                                                  p[0].memref.size, signature, length);
    }
    TEE_FreeOperation(verify);
    TEE_FreeOperation(sign);
    TEE_FreeTransientObject(key);
    return res;
}

/* Makes a 128-bit AES object from aesKey; callers free *key whether or not this succeeds. */
static TEE_Result aesKeyObject(TEE_ObjectHandle *key)
{
    TEE_Attribute attr;
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_AES, 128, key);

    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, aesKey, sizeof(aesKey));
    return TEE_PopulateTransientObject(*key, &attr, 1);
}

/* p[0].value.a picks the check and p[0].value.b the usage mask; after the restriction and the
   chosen step, the key's objectUsage goes to p[1].value.a. */
static TEE_Result usage(TEE_Param p[TEE_NUM_PARAMS])
{
    uint32_t what = p[0].value.a;
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    /* 64 bytes hold both the 512-bit RSA modulus and the 16-byte AES secret. */
    uint8_t value[64];
    size_t size = sizeof(value);
    TEE_Result res;

    if (what == PROBE_USAGE_SIGN || what == PROBE_USAGE_VERIFY ||
        what == PROBE_USAGE_EXTRACT_PUBLIC) {
        /* RSA key pair for the sign, verify and public-extract checks; every other check uses the
           AES key. */
        res = TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 512, &key);
        if (res == TEE_SUCCESS)
            res = TEE_GenerateKey(key, 512, NULL, 0);
    } else {
        res = aesKeyObject(&key);
    }
    if (res == TEE_SUCCESS)
        res = TEE_RestrictObjectUsage1(key, p[0].value.b);
    if (res == TEE_SUCCESS) {
        switch (what) {
        case PROBE_USAGE_ENCRYPT:
        case PROBE_USAGE_DECRYPT:
            res = TEE_AllocateOperation(
                    &op, TEE_ALG_AES_ECB_NOPAD,
                    what == PROBE_USAGE_ENCRYPT ? TEE_MODE_ENCRYPT : TEE_MODE_DECRYPT, 128);
            break;
        case PROBE_USAGE_SIGN:
        case PROBE_USAGE_VERIFY:
            res = TEE_AllocateOperation(&op, TEE_ALG_RSASSA_PKCS1_V1_5_SHA256,
                                        what == PROBE_USAGE_SIGN ? TEE_MODE_SIGN : TEE_MODE_VERIFY,
                                        512);
            break;
        case PROBE_USAGE_EXTRACT_SECRET:
            res = TEE_GetObjectBufferAttribute(key, TEE_ATTR_SECRET_VALUE, value, &size);
            break;
        case PROBE_USAGE_EXTRACT_PUBLIC:
            res = TEE_GetObjectBufferAttribute(key, TEE_ATTR_RSA_MODULUS, value, &size);
            break;
        default:
            /* Resets the object so the client sees whether its usage flags survive a reset. */
            TEE_ResetTransientObject(key);
            break;
        }
    }
    /* Only the cipher and signature cases allocated an operation to attach the key to. */
    if (res == TEE_SUCCESS && op != TEE_HANDLE_NULL)
        res = TEE_SetOperationKey(op, key);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectInfo1(key, &info);
    if (res == TEE_SUCCESS)
        p[1].value.a = info.objectUsage;
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return res;
}

/* Stores an AES key restricted to p[1].value.a under the ID in p[0], restricts the stored handle
   further to p[1].value.b, and reports its usage in p[2].value.a and again after a read-only
   reopen in p[2].value.b. */
static TEE_Result keepUsage(TEE_Param p[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_ObjectHandle stored = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    TEE_Result res = aesKeyObject(&key);

    if (res == TEE_SUCCESS)
        res = TEE_RestrictObjectUsage1(key, p[1].value.a);
    /* OVERWRITE replaces any object already stored under this ID; WRITE_META is what lets the next
       call restrict the stored handle. */
    if (res == TEE_SUCCESS)
        res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                         TEE_DATA_FLAG_ACCESS_READ |
                                                 TEE_DATA_FLAG_ACCESS_WRITE_META |
                                                 TEE_DATA_FLAG_OVERWRITE,
                                         key, NULL, 0, &stored);
    if (res == TEE_SUCCESS)
        res = TEE_RestrictObjectUsage1(stored, p[1].value.b);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectInfo1(stored, &info);
    if (res == TEE_SUCCESS)
        p[2].value.a = info.objectUsage;
    TEE_CloseObject(stored);
    /* Cleared so the final close does not close this handle again if the reopen is skipped. */
    stored = TEE_HANDLE_NULL;
    if (res == TEE_SUCCESS)
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       TEE_DATA_FLAG_ACCESS_READ, &stored);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectInfo1(stored, &info);
    if (res == TEE_SUCCESS)
        p[2].value.b = info.objectUsage;
    TEE_CloseObject(stored);
    TEE_FreeTransientObject(key);
    return res;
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
        /* TEE_Panic does not return, so the case needs no break. */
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
        /* Panics with the open's result code while the heap block, transient object, digest
           operation and, if the open succeeded, the persistent handle are still held. */
        block = TEE_Malloc(100, 0);
        (void)block;
        TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &object);
        TEE_AllocateOperation(&op, TEE_ALG_SHA1, TEE_MODE_DIGEST, 0);
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE_META,
                                       &object);
        TEE_Panic(res);
    case PROBE_LEAK:
        /* The block is not freed here; only whether TEE_Malloc returned a pointer decides the
           result. */
        return TEE_Malloc(16, 0) ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
    case PROBE_AES:
        return aes(p);
    case PROBE_DIGEST:
        return digest(p);
    case PROBE_DEVICE_ID:
        /* The device ID is one 16-byte TEE_UUID. */
        if (p[0].memref.size < sizeof(TEE_UUID))
            return TEE_ERROR_SHORT_BUFFER;
        p[0].memref.size = sizeof(TEE_UUID);
        return TEE_GetPropertyAsUUID(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.deviceID",
                                     p[0].memref.buffer);
    case PROBE_CREATE:
        /* Creates with flags p[1].value.a and initial data p[2], then closes at once, returning
           the create result. */
        res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                         p[1].value.a, TEE_HANDLE_NULL, p[2].memref.buffer,
                                         p[2].memref.size, &object);
        TEE_CloseObject(object);
        return res;
    case PROBE_OPEN_INFO:
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       p[1].value.a, &object);
        if (res != TEE_SUCCESS)
            return res;
        res = TEE_GetObjectInfo1(object, &info);
        /* Reports the object's data size in p[2].value.a and its type in p[2].value.b. */
        p[2].value.a = (uint32_t)info.dataSize;
        p[2].value.b = info.objectType;
        TEE_CloseObject(object);
        return res;
    case PROBE_OPEN_TWICE:
        return openTwice(p);
    case PROBE_DELETE:
        /* Opens with WRITE_META, which TEE_CloseAndDeletePersistentObject1 requires on the handle. */
        res = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                       TEE_DATA_FLAG_ACCESS_WRITE_META, &object);
        if (res != TEE_SUCCESS)
            return res;
        return TEE_CloseAndDeletePersistentObject1(object);
    case PROBE_CALL_TA:
        return callTa(p);
    case PROBE_ECHO_INC:
        /* Increments every byte and shortens the reported size by one; an empty buffer stays
           empty. */
        for (i = 0; i < p[0].memref.size; i++)
            ((uint8_t *)p[0].memref.buffer)[i]++;
        if (p[0].memref.size)
            p[0].memref.size--;
        return TEE_SUCCESS;
    case PROBE_HEAP_LIMIT: {
        uint32_t dataSize = 0;
        void *tooBig;

        /* In the multi-session build the header sets this to 32768, so the next call asks for
           32769 bytes. */
        TEE_GetPropertyAsU32(TEE_PROPSET_CURRENT_TA, "gpd.ta.dataSize", &dataSize);
        tooBig = TEE_Malloc(dataSize + 1, 0);
        block = TEE_Malloc(1000, 0);
        /* Success only if the oversized request failed, the 1000-byte one succeeded and the
           property was nonzero. */
        res = (!tooBig && block && dataSize) ? TEE_SUCCESS : TEE_ERROR_GENERIC;
        TEE_Free(tooBig);
        TEE_Free(block);
        return res;
    }
    case PROBE_ASK_MORE:
        /* Asks for 10 bytes more than the buffer holds: a 16-byte buffer reports 26. */
        p[0].memref.size += 10;
        return TEE_ERROR_SHORT_BUFFER;
    case PROBE_HOLD:
        /* ctx is the session's handle slot allocated by TA_OpenSessionEntryPoint. */
        return hold(ctx, p);
    case PROBE_RELEASE:
        /* Cleared after closing so TA_CloseSessionEntryPoint does not close the same handle again. */
        TEE_CloseObject(*(TEE_ObjectHandle *)ctx);
        *(TEE_ObjectHandle *)ctx = TEE_HANDLE_NULL;
        return TEE_SUCCESS;
    case PROBE_CREATE_OR_OPEN:
        return createOrOpen(p);
    case PROBE_FORWARD:
        return forward(t, p);
    case PROBE_VALUES:
        /* Increments both input values and writes fixed outputs 7 and 8 into p[1]. */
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
    case PROBE_MARK:
        return mark(p);
    case PROBE_READ_TWICE:
        return readTwice(p);
    case PROBE_BIGINT:
        return bigint(p);
    case PROBE_RSA_VERIFY:
        return rsaVerify(p);
    case PROBE_RSA_SELF_VERIFY:
        return rsaSelfVerify(p);
    case PROBE_USAGE:
        return usage(p);
    case PROBE_KEEP_USAGE:
        return keepUsage(p);
    default:
        return TEE_ERROR_BAD_PARAMETERS;
    }
}
