/* certta: keeps the device's issuer and device RSA keys in TEE private storage, reports
 * whether it is provisioned and signs digests with the device key.  No state is kept in
 * memory between commands. */
#include <certta_ta.h>
#include <tee_internal_api.h>

#include "certta_private.h"

/* A device key generated here gets this size, the only one the device certificate template
   accepts. */
#define KEYGEN_BITS 2048

TEE_Result TA_CreateEntryPoint(void)
{
    return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void)
{
}

/* Sessions accept any parameters and keep no context, so each command stands on its own. */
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

/* The longest input command 0 takes: a SHA-256 DigestInfo. */
#define MAX_SIGN_INPUT 51

static TEE_Result signCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    const uint32_t expected =
            TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                            TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_NONE);
    TEE_ObjectHandle key = TEE_HANDLE_NULL;
    uint8_t input[MAX_SIGN_INPUT];
    uint8_t signature[CERT_SIGNATURE_SIZE];
    const size_t inputLength = params[0].memref.size;
    size_t length = sizeof signature;
    TEE_Result res;

    if (paramTypes != expected)
        return TEE_ERROR_BAD_PARAMETERS;
    /* The key is opened before the buffers are checked, so a missing device key is reported as
       such even when the buffers are bad, and only that path zeroes the output size. */
    if (openKey(DEVICE_KEY_OBJECT_ID, &key) != TEE_SUCCESS) {
        params[2].memref.size = 0;
        return CERT_ERR_NO_DEVICE_KEY;
    }
    /* The digest is signed from a copy, and the signature made here goes out whole, only
     * once it is made. */
    if (!params[0].memref.buffer || inputLength > sizeof input || !params[2].memref.buffer ||
        params[2].memref.size < CERT_SIGNATURE_SIZE) {
        /* This code is not returned as it stands: any failure here or in signDigest becomes
           CERT_ERR_SIGN below. */
        res = TEE_ERROR_BAD_FORMAT;
    } else {
        TEE_MemMove(input, params[0].memref.buffer, inputLength);
        res = signDigest(key, input, inputLength, signature, &length);
    }
    /* The key is closed on every path that opened it, before the result is judged. */
    TEE_CloseObject(key);
    if (res != TEE_SUCCESS)
        return CERT_ERR_SIGN;
    /* Client memory is written only on success: first the signature, then its length. */
    TEE_MemMove(params[2].memref.buffer, signature, length);
    params[2].memref.size = length;
    return TEE_SUCCESS;
}

static TEE_Result makeDeviceCertCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    const uint32_t expected =
            TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INOUT,
                            TEE_PARAM_TYPE_MEMREF_INOUT, TEE_PARAM_TYPE_NONE);

    if (paramTypes != expected)
        return TEE_ERROR_BAD_PARAMETERS;
    /* params[0] must hold exactly the 17-byte MAC text. The output must offer a size of at least
       200, although on success loadUniqueHwId sets it to 17. */
    if (params[0].memref.size != 17 || params[2].memref.size < 200)
        return TEE_ERROR_BAD_PARAMETERS;
    /* An oversize template is refused here with its own code, before loadUniqueHwId copies
       anything from it. */
    if (params[1].memref.size > CERT_MAX_TEMPLATE_SIZE)
        return TEE_ERROR_EXCESS_DATA;
    return loadUniqueHwId(params[1].memref.buffer, params[1].memref.size, params[0].memref.buffer,
                          params[2].memref.buffer, &params[2].memref.size);
}

static TEE_Result generateDeviceKey(TEE_ObjectHandle *key)
{
    TEE_Result res = TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, KEYGEN_BITS, key);

    if (res != TEE_SUCCESS)
        return res;
    /* The TEE's default exponent, 65537, the one a device key must have. */
    res = TEE_GenerateKey(*key, KEYGEN_BITS, NULL, 0);
    /* On failure the handle is freed and set to null, so the caller's later
       TEE_FreeTransientObject gets a null handle, which the TEE treats as a no-op. */
    if (res != TEE_SUCCESS) {
        TEE_FreeTransientObject(*key);
        *key = TEE_HANDLE_NULL;
    }
    return res;
}

/* Both keys are made and checked before either is stored: a refused key changes nothing.
 * The issuer key goes last, as its presence is what "provisioned" means. */
static TEE_Result provisionKeysCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    const uint32_t expected =
            TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                            TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE);
    TEE_ObjectHandle issuer = TEE_HANDLE_NULL;
    TEE_ObjectHandle device = TEE_HANDLE_NULL;
    TEE_Result res;

    if (paramTypes != expected)
        return TEE_ERROR_BAD_PARAMETERS;

    /* A bad issuer blob ends the command before any device key is generated or parsed. */
    if (parseKeyBlob(params[0].memref.buffer, params[0].memref.size, false, &issuer) != TEE_SUCCESS)
        return CERT_ERR_BAD_ISSUER_KEY_BLOB;
    /* An empty device blob means the key is generated inside the TEE; a non-empty one is parsed
       and checked as a device key. */
    if (params[1].memref.size == 0)
        res = generateDeviceKey(&device) == TEE_SUCCESS ? TEE_SUCCESS : CERT_ERR_KEYGEN;
    else if (parseKeyBlob(params[1].memref.buffer, params[1].memref.size, true, &device) !=
             TEE_SUCCESS)
        res = CERT_ERR_BAD_DEVICE_KEY_BLOB;
    else
        res = TEE_SUCCESS;
    /* Each store runs only while res is still success, so the first failure skips every later
       store but not the frees. */
    if (res == TEE_SUCCESS && storeKey(DEVICE_KEY_OBJECT_ID, device) != TEE_SUCCESS)
        res = CERT_ERR_STORE_DEVICE_KEY;
    if (res == TEE_SUCCESS && storeKey(ISSUER_KEY_OBJECT_ID, issuer) != TEE_SUCCESS)
        res = CERT_ERR_STORE_ISSUER_KEY;
    /* Both transient objects are freed on every path that got this far, whether they were stored
       or not. */
    TEE_FreeTransientObject(device);
    TEE_FreeTransientObject(issuer);
    return res;
}

static TEE_Result isProvisionedCommand(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS])
{
    const uint32_t expected = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_OUTPUT, TEE_PARAM_TYPE_NONE,
                                              TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE);
    TEE_ObjectHandle key = TEE_HANDLE_NULL;

    if (paramTypes != expected)
        return TEE_ERROR_BAD_PARAMETERS;
    /* Provisioned means the issuer key can be opened; any open failure, not only absence, reads as
       0. */
    if (openKey(ISSUER_KEY_OBJECT_ID, &key) == TEE_SUCCESS) {
        params[0].value.a = 1;
        TEE_CloseObject(key);
    } else {
        params[0].value.a = 0;
    }
    return TEE_SUCCESS;
}

TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS])
{
    (void)sessionContext;

    /* Unknown command ids get the same answer as mismatched parameter types. */
    switch (commandID) {
    case CERT_CMD_SIGN:
        return signCommand(paramTypes, params);
    case CERT_CMD_MAKE_DEVICE_CERT:
        return makeDeviceCertCommand(paramTypes, params);
    case CERT_CMD_PROVISION_KEYS:
        return provisionKeysCommand(paramTypes, params);
    case CERT_CMD_IS_PROVISIONED:
        return isProvisionedCommand(paramTypes, params);
    default:
        return TEE_ERROR_BAD_PARAMETERS;
    }
}
