/* Signing a digest with an RSA key, always into 256 bytes. */
#include <certta_ta.h>
#include <tee_internal_api.h>

#include "certta_private.h"

#define SHA1_SIZE 20
#define SHA256_SIZE 32
#define SHA1_DIGEST_INFO_PREFIX 15
#define SHA256_DIGEST_INFO_PREFIX 19

TEE_Result signDigest(TEE_ObjectHandle key, const uint8_t *input, size_t inputLength,
                      uint8_t *output, size_t *outputLength)
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    uint32_t algorithm;
    size_t signatureLength;
    TEE_Result res;

    if (!input || !output || !outputLength || *outputLength < CERT_SIGNATURE_SIZE)
        return TEE_ERROR_NO_DATA;

    /* A DigestInfo's prefix only names the hash, which its length already tells. */
    switch (inputLength) {
    case SHA1_SIZE + SHA1_DIGEST_INFO_PREFIX:
        input += SHA1_DIGEST_INFO_PREFIX;
        inputLength = SHA1_SIZE;
        /* fall through */
    case SHA1_SIZE:
        algorithm = TEE_ALG_RSASSA_PKCS1_V1_5_SHA1;
        break;
    case SHA256_SIZE + SHA256_DIGEST_INFO_PREFIX:
        input += SHA256_DIGEST_INFO_PREFIX;
        inputLength = SHA256_SIZE;
        /* fall through */
    case SHA256_SIZE:
        algorithm = TEE_ALG_RSASSA_PKCS1_V1_5_SHA256;
        break;
    default:
        return TEE_ERROR_BAD_FORMAT;
    }

    /* A key larger than the operation allows would make the TEE panic the TA. */
    res = TEE_GetObjectInfo1(key, &info);
    if (res != TEE_SUCCESS)
        return res;
    if (info.objectSize > CERT_MAX_KEY_BITS)
        return TEE_ERROR_NOT_SUPPORTED;

    res = TEE_AllocateOperation(&op, algorithm, TEE_MODE_SIGN, CERT_MAX_KEY_BITS);
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_SetOperationKey(op, key);
    signatureLength = *outputLength;
    if (res == TEE_SUCCESS)
        res = TEE_AsymmetricSignDigest(op, NULL, 0, input, inputLength, output, &signatureLength);
    TEE_FreeOperation(op);
    if (res != TEE_SUCCESS)
        return res;

    /* Shorter keys give shorter signatures; callers always get 256 bytes. */
    if (signatureLength < CERT_SIGNATURE_SIZE) {
        size_t pad = CERT_SIGNATURE_SIZE - signatureLength;

        TEE_MemMove(output + pad, output, signatureLength);
        TEE_MemFill(output, 0, pad);
    }
    *outputLength = CERT_SIGNATURE_SIZE;
    return TEE_SUCCESS;
}
