/* sealta: seals and unseals data under an AES-256 key that it creates in TEE private
 * storage on the first seal and never gives out, and hands data sealed elsewhere to the
 * unwrap TA.  No state is kept in memory between commands: the key object is the only
 * state, shared by every session. */
#include <sealta_ta.h>
#include <sealta_unwrap.h>
#include <string.h>
#include <tee_internal_api.h>

#define KEY_BITS 256
#define BLOCK_SIZE 16
#define IV_SIZE 16

#define UNWRAP_HEAD_SIZE SEAL_FOREIGN_HEAD_SIZE
#define UNWRAP_TIMEOUT_MS 60000

static const uint8_t SEAL_KEY_OBJECT_ID[8] = { 0xED, 0x36, 0xFB, 0x6D, 0xE9, 0x78, 0x5C, 0xD8 };

/* Every handle on the key reads it and lets others read it, so sessions never conflict
 * over it once it exists. */
#define KEY_HANDLE_FLAGS (TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ)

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

static TEE_Result openKey(TEE_ObjectHandle *key)
{
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, SEAL_KEY_OBJECT_ID,
                                    sizeof SEAL_KEY_OBJECT_ID, KEY_HANDLE_FLAGS, key);
}

/* Creates the key, without overwriting one: two sessions sealing for the first time at
 * once must not end with two keys, the first lost with everything sealed under it.  The
 * session that loses the race opens the key the other one created. */
static TEE_Result createKey(TEE_ObjectHandle *key)
{
    TEE_ObjectHandle generated = TEE_HANDLE_NULL;
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_AES, KEY_BITS, &generated);

    if (res != TEE_SUCCESS)
        return res;
    res = TEE_GenerateKey(generated, KEY_BITS, NULL, 0);
    /* Stored for ciphering only: the key can never be read out. */
    if (res == TEE_SUCCESS)
        res = TEE_RestrictObjectUsage1(generated, TEE_USAGE_ENCRYPT | TEE_USAGE_DECRYPT);
    if (res == TEE_SUCCESS)
        res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, SEAL_KEY_OBJECT_ID,
                                         sizeof SEAL_KEY_OBJECT_ID, KEY_HANDLE_FLAGS, generated,
                                         NULL, 0, key);
    TEE_FreeTransientObject(generated);
    if (res == TEE_ERROR_ACCESS_CONFLICT)
        return openKey(key);
    return res;
}

/* AES-256-CBC without padding, keyed and started with iv. */
static TEE_Result startCipher(TEE_ObjectHandle key, uint32_t mode, const void *iv,
                              TEE_OperationHandle *op)
{
    TEE_Result res = TEE_AllocateOperation(op, TEE_ALG_AES_CBC_NOPAD, mode, KEY_BITS);

    if (res != TEE_SUCCESS)
        return res;
    res = TEE_SetOperationKey(*op, key);
    if (res != TEE_SUCCESS) {
        TEE_FreeOperation(*op);
        *op = TEE_HANDLE_NULL;
        return res;
    }
    TEE_CipherInit(*op, iv, IV_SIZE);
    return TEE_SUCCESS;
}

static TEE_Result sealCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    const uint8_t *plain = params[0].memref.buffer;
    const size_t n = params[0].memref.size;
    uint8_t *sealed = params[2].memref.buffer;
    const size_t capacity = params[2].memref.size;
    uint8_t iv[IV_SIZE];
    uint8_t padding[BLOCK_SIZE];
    const size_t p = BLOCK_SIZE - n % BLOCK_SIZE;
    size_t body = 0;
    size_t tail = 0;
    TEE_Result res;

    if (paramTypes != SEAL_PARAM_TYPES)
        return TEE_ERROR_BAD_PARAMETERS;
    if (params[1].value.a == 0)
        return TEE_ERROR_NOT_IMPLEMENTED;
    if (n == 0)
        return TEE_ERROR_BAD_PARAMETERS;
    if (capacity < SEAL_SEALED_SIZE(n))
        return TEE_ERROR_SHORT_BUFFER;

    /* The IV is drawn and used here, and written out only with the ciphertext: the
     * client's output buffer may change under us and must not choose it. */
    TEE_GenerateRandom(iv, IV_SIZE);
    res = openKey(&key);
    if (res == TEE_ERROR_ITEM_NOT_FOUND)
        res = createKey(&key);
    if (res != TEE_SUCCESS)
        return res;

    res = startCipher(key, TEE_MODE_ENCRYPT, iv, &op);
    if (res == TEE_SUCCESS) {
        body = capacity - IV_SIZE;
        res = TEE_CipherUpdate(op, plain, n, sealed + IV_SIZE, &body);
    }
    if (res == TEE_SUCCESS) {
        memset(padding, (int)p, p); /* PKCS#7: p bytes of value p, 1 to 16 */
        tail = capacity - IV_SIZE - body;
        res = TEE_CipherDoFinal(op, padding, p, sealed + IV_SIZE + body, &tail);
    }
    if (op != TEE_HANDLE_NULL)
        TEE_FreeOperation(op);
    TEE_CloseObject(key);
    if (res != TEE_SUCCESS)
        return res;
    TEE_MemMove(sealed, iv, IV_SIZE);
    params[2].memref.size = IV_SIZE + body + tail;
    return TEE_SUCCESS;
}

/* The number of PKCS#7 padding bytes that end a sealed blob's last plain block: 1 to 16
 * bytes of their own value; 0 when they are anything else (a final 0 included), which
 * means the blob is damaged or was not sealed here. The time taken does not depend on
 * the bytes. */
static size_t paddingLength(const uint8_t block[BLOCK_SIZE])
{
    const uint8_t v = block[BLOCK_SIZE - 1];
    uint8_t bad = (uint8_t)((v == 0) | (v > BLOCK_SIZE));
    size_t i;

    for (i = 0; i < BLOCK_SIZE; i++) {
        /* All ones for the last v bytes, else zero. */
        const uint8_t inPadding = (uint8_t)(0 - (uint8_t)(BLOCK_SIZE - 1 - i < v));

        bad |= inPadding & (block[i] ^ v);
    }
    return bad ? 0 : v;
}

/* AES-256-CBC decryption of whole blocks. */
static TEE_Result decrypt(TEE_ObjectHandle key, const uint8_t iv[IV_SIZE], const uint8_t *in,
                          size_t length, uint8_t *out)
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    size_t size = length;
    TEE_Result res = startCipher(key, TEE_MODE_DECRYPT, iv, &op);

    if (res == TEE_SUCCESS) {
        res = TEE_CipherDoFinal(op, in, length, out, &size);
        TEE_FreeOperation(op);
    }
    return res;
}

/* The padding sits in the last block, so that block is decrypted first, from a copy and
 * into TA memory (CBC: with the block before it as IV), and checked: a refused blob
 * leaves nothing of its decryption with the caller. Only then are the blocks before it
 * decrypted into the caller's buffer, whatever their number: blobs of any size sealed
 * here stay readable. */
static TEE_Result unsealOwn(TEE_Param params[TEE_NUM_PARAMS])
{
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    const uint8_t *sealed = params[0].memref.buffer;
    const size_t m = params[0].memref.size;
    uint8_t *plain = params[2].memref.buffer;
    uint8_t iv[IV_SIZE];
    uint8_t tail[2 * BLOCK_SIZE]; /* the block before the last (or the IV), the last */
    uint8_t last[BLOCK_SIZE];
    size_t body; /* bytes before the last block */
    size_t padding = 0;
    TEE_Result res;

    /* Whole blocks only: a TEE ends the TA that asks it to decrypt a partial block. */
    if (m < IV_SIZE + BLOCK_SIZE || (m - IV_SIZE) % BLOCK_SIZE != 0)
        return TEE_ERROR_BAD_PARAMETERS;
    res = openKey(&key); /* never creates it: there is nothing to unseal without one */
    if (res != TEE_SUCCESS)
        return res;
    body = m - IV_SIZE - BLOCK_SIZE;
    if (params[2].memref.size < m - IV_SIZE) {
        params[2].memref.size = m - IV_SIZE; /* the room the decryption needs */
        res = TEE_ERROR_SHORT_BUFFER;
        goto out;
    }
    TEE_MemMove(iv, sealed, IV_SIZE);
    TEE_MemMove(tail, sealed + m - sizeof tail, sizeof tail);
    res = decrypt(key, tail, tail + BLOCK_SIZE, BLOCK_SIZE, last);
    if (res == TEE_SUCCESS) {
        padding = paddingLength(last);
        if (padding == 0)
            res = TEE_ERROR_BAD_FORMAT;
    }
    if (res == TEE_SUCCESS && body > 0)
        res = decrypt(key, iv, sealed + IV_SIZE, body, plain);
    if (res == TEE_SUCCESS) {
        TEE_MemMove(plain + body, last, BLOCK_SIZE - padding);
        params[2].memref.size = body + BLOCK_SIZE - padding;
    }
out:
    TEE_MemFill(last, 0, sizeof last);
    TEE_CloseObject(key);
    return res;
}

/* Data sealed elsewhere: the unwrap TA opens it, from a copy in this TA's memory (it
 * checks the blob, then decrypts it: the client must not change it in between), into a
 * buffer of this TA's, wiped before it is freed. */
static TEE_Result unsealForeign(TEE_Param params[TEE_NUM_PARAMS])
{
    const TEE_UUID unwrapTa = UNWRAP_TA_UUID;
    const uint32_t unwrapTypes =
            TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                            TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT);
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    TEE_Param unwrap[TEE_NUM_PARAMS];
    const size_t m = params[0].memref.size;
    const size_t bodySize = m - UNWRAP_HEAD_SIZE;
    uint8_t *blob = NULL;
    uint8_t *out = NULL;
    uint32_t origin;
    size_t length = 0;
    TEE_Result res;

    if (m < UNWRAP_HEAD_SIZE)
        return TEE_ERROR_GENERIC;
    if (bodySize > SEAL_FOREIGN_MAX_BODY)
        return TEE_ERROR_EXCESS_DATA;
    blob = TEE_Malloc(m, 0);
    out = TEE_Malloc(bodySize, TEE_MALLOC_FILL_ZERO);
    if (!blob || (out == NULL && bodySize > 0)) {
        res = TEE_ERROR_OUT_OF_MEMORY;
        goto out;
    }
    TEE_MemMove(blob, params[0].memref.buffer, m);
    res = TEE_OpenTASession(&unwrapTa, UNWRAP_TIMEOUT_MS, TEE_PARAM_TYPE_NONE, NULL, &session,
                            &origin);
    if (res != TEE_SUCCESS) {
        res = TEE_ERROR_GENERIC;
        goto out;
    }
    memset(unwrap, 0, sizeof unwrap);
    unwrap[0].memref.buffer = blob;
    unwrap[0].memref.size = UNWRAP_HEAD_SIZE;
    unwrap[1].memref.buffer = blob + UNWRAP_HEAD_SIZE;
    unwrap[1].memref.size = bodySize;
    unwrap[2].value.a = UNWRAP_FORMAT;
    unwrap[3].memref.buffer = out;
    unwrap[3].memref.size = bodySize;
    res = TEE_InvokeTACommand(session, UNWRAP_TIMEOUT_MS, UNWRAP_CMD, unwrapTypes, unwrap, &origin);
    TEE_CloseTASession(session);
    length = unwrap[3].memref.size;
    /* A length beyond the buffer the unwrap TA was given is not data of ours to copy. */
    if (res != TEE_SUCCESS || length > bodySize) {
        res = TEE_ERROR_GENERIC;
        goto out;
    }
    if (params[2].memref.size < length) {
        res = TEE_ERROR_SHORT_BUFFER;
        goto out;
    }
    if (length > 0)
        TEE_MemMove(params[2].memref.buffer, out, length);
    params[2].memref.size = length;
out:
    if (out)
        TEE_MemFill(out, 0, bodySize);
    TEE_Free(out);
    TEE_Free(blob);
    return res;
}

static TEE_Result unsealCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    if (paramTypes != SEAL_PARAM_TYPES)
        return TEE_ERROR_BAD_PARAMETERS;
    return params[1].value.a != 0 ? unsealOwn(params) : unsealForeign(params);
}

TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandId, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS])
{
    (void)sessionContext;
    switch (commandId) {
    case SEAL_CMD_SEAL:
        return sealCommand(paramTypes, params);
    case SEAL_CMD_UNSEAL:
        return unsealCommand(paramTypes, params);
    default:
        return TEE_ERROR_BAD_PARAMETERS;
    }
}
