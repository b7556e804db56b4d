/* unwrapta: the host stand-in of the platform's unwrap TA, so that sealta's path for data
 * sealed at the factory can run on a development machine.  It checks a factory blob's
 * tag, then decrypts its body; the format and the (public) keys are in unwrap_ta.h.
 * No state is kept between commands. */
#include <tee_internal_api.h>
#include <unwrap_ta.h>

#define AES_BLOCK 16
#define SHA256_SIZE 32
#define SHA256_BLOCK 64

_Static_assert(UNWRAP_PARAM_TYPES ==
                       TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                                       TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT),
               "parameter types of the unwrap command");
_Static_assert(UNWRAP_TAG_OFFSET + UNWRAP_TAG_SIZE == UNWRAP_HEAD_SIZE, "the tag ends the head");
_Static_assert(UNWRAP_TAG_SIZE == SHA256_SIZE, "the tag is one HMAC-SHA256");

TEE_Result TA_CreateEntryPoint(void)
{
    return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void)
{
}

TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                                    void **sessionContext)
{
    (void)paramTypes;
    (void)params;
    (void)sessionContext;
    return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *sessionContext)
{
    (void)sessionContext;
}

static uint32_t readLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* HMAC-SHA256 (RFC 2104) of a followed by b, built from SHA-256 digest operations because
 * the host TEE offers no MAC operations; the tag is the one TEE_ALG_HMAC_SHA256 gives. */
static TEE_Result hmacSha256(const void *a, size_t aLen, const void *b, size_t bLen,
                             uint8_t tag[SHA256_SIZE])
{
    const uint8_t *key = (const uint8_t *)UNWRAP_MAC_KEY;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    uint8_t pad[SHA256_BLOCK];
    uint8_t inner[SHA256_SIZE];
    size_t length = sizeof inner;
    size_t i;
    TEE_Result res;

    res = TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);
    if (res != TEE_SUCCESS)
        return res;
    for (i = 0; i < sizeof pad; i++)
        pad[i] = (uint8_t)((i < UNWRAP_KEY_SIZE ? key[i] : 0) ^ 0x36);
    TEE_DigestUpdate(op, pad, sizeof pad);
    TEE_DigestUpdate(op, a, aLen);
    res = TEE_DigestDoFinal(op, b, bLen, inner, &length);
    if (res == TEE_SUCCESS) {
        /* A finished digest starts over, so the operation serves the outer hash too. */
        for (i = 0; i < sizeof pad; i++)
            pad[i] ^= 0x36 ^ 0x5c;
        TEE_DigestUpdate(op, pad, sizeof pad);
        length = SHA256_SIZE;
        res = TEE_DigestDoFinal(op, inner, sizeof inner, tag, &length);
    }
    TEE_FreeOperation(op);
    return res;
}

/* Compares in time independent of where the tags differ. */
static bool tagsMatch(const uint8_t *x, const uint8_t *y)
{
    uint8_t diff = 0;
    size_t i;

    for (i = 0; i < UNWRAP_TAG_SIZE; i++)
        diff |= x[i] ^ y[i];
    return diff == 0;
}

/* Decrypts a body of whole blocks (at least one) into out, which holds plainLen bytes.
 * The last block goes through a local buffer: out may end inside it. */
static TEE_Result decryptBody(const uint8_t *iv, const uint8_t *body, size_t bodyLen, uint8_t *out,
                              size_t plainLen)
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_Attribute attr;
    uint8_t last[AES_BLOCK];
    const size_t whole = bodyLen - AES_BLOCK;
    size_t length;
    TEE_Result res;

    res = TEE_AllocateTransientObject(TEE_TYPE_AES, UNWRAP_KEY_SIZE * 8, &key);
    if (res != TEE_SUCCESS)
        goto out;
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, UNWRAP_AES_KEY, UNWRAP_KEY_SIZE);
    res = TEE_PopulateTransientObject(key, &attr, 1);
    if (res != TEE_SUCCESS)
        goto out;
    res = TEE_AllocateOperation(&op, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_DECRYPT, UNWRAP_KEY_SIZE * 8);
    if (res != TEE_SUCCESS)
        goto out;
    res = TEE_SetOperationKey(op, key);
    if (res != TEE_SUCCESS)
        goto out;
    TEE_CipherInit(op, iv, AES_BLOCK);
    if (whole > 0) {
        length = whole;
        res = TEE_CipherUpdate(op, body, whole, out, &length);
        if (res != TEE_SUCCESS)
            goto out;
    }
    length = sizeof last;
    res = TEE_CipherDoFinal(op, body + whole, AES_BLOCK, last, &length);
    if (res != TEE_SUCCESS)
        goto out;
    TEE_MemMove(out + whole, last, plainLen - whole);
out:
    TEE_MemFill(last, 0, sizeof last);
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return res;
}

static TEE_Result unwrapCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    uint8_t head[UNWRAP_HEAD_SIZE];
    uint8_t *body = NULL;
    size_t bodyLen;
    uint32_t plainLen;
    uint8_t tag[UNWRAP_TAG_SIZE];
    TEE_Result res;

    if (paramTypes != UNWRAP_PARAM_TYPES)
        return TEE_ERROR_BAD_PARAMETERS;
    if (params[2].value.a != UNWRAP_FORMAT || params[0].memref.size != UNWRAP_HEAD_SIZE)
        return TEE_ERROR_BAD_PARAMETERS;
    bodyLen = params[1].memref.size;
    /* The tag is checked over a copy and the copy is decrypted: the caller's memory may
     * change in between. */
    body = TEE_Malloc(bodyLen ? bodyLen : 1, 0);
    if (!body)
        return TEE_ERROR_OUT_OF_MEMORY;
    TEE_MemMove(head, params[0].memref.buffer, UNWRAP_HEAD_SIZE);
    TEE_MemMove(body, params[1].memref.buffer, bodyLen);

    res = TEE_ERROR_BAD_FORMAT;
    if (TEE_MemCompare(head, UNWRAP_MAGIC, UNWRAP_MAGIC_SIZE) != 0)
        goto out;
    plainLen = readLe32(head + UNWRAP_LENGTH_OFFSET);
    /* The body is the plain length rounded up to whole blocks; written without the
     * rounding so that it cannot overflow a 32-bit size_t. */
    if (bodyLen % AES_BLOCK != 0 || bodyLen < plainLen || bodyLen - plainLen >= AES_BLOCK)
        goto out;

    res = hmacSha256(head, UNWRAP_TAG_OFFSET, body, bodyLen, tag);
    if (res != TEE_SUCCESS)
        goto out;
    if (!tagsMatch(tag, head + UNWRAP_TAG_OFFSET)) {
        res = TEE_ERROR_SECURITY;
        goto out;
    }

    if (params[3].memref.size < plainLen) {
        params[3].memref.size = plainLen;
        res = TEE_ERROR_SHORT_BUFFER;
        goto out;
    }
    if (plainLen > 0) {
        res = decryptBody(head + UNWRAP_IV_OFFSET, body, bodyLen, params[3].memref.buffer,
                          plainLen);
        if (res != TEE_SUCCESS)
            goto out;
    }
    params[3].memref.size = plainLen;
out:
    TEE_Free(body);
    return res;
}

TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS])
{
    (void)sessionContext;
    switch (commandID) {
    case UNWRAP_CMD:
        return unwrapCommand(paramTypes, params);
    default:
        return TEE_ERROR_BAD_PARAMETERS;
    }
}
