/* certta's key store: key blobs turned into RSA key objects, and the two persistent key
 * objects. */
#include <tee_internal_api.h>

#include "certta_private.h"

const uint8_t DEVICE_KEY_OBJECT_ID[8] = { 0x1F, 0xB8, 0xE7, 0xB9, 0x3A, 0xAD, 0x6E, 0x48 };
const uint8_t ISSUER_KEY_OBJECT_ID[8] = { 0xB1, 0x3C, 0x78, 0xC8, 0x15, 0x4B, 0xE6, 0x82 };

#define KEY_BLOB_RECORDS 8

/* Record order of a key blob. */
static const uint32_t keyBlobAttributes[KEY_BLOB_RECORDS] = {
    TEE_ATTR_RSA_MODULUS,   TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
    TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
    TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT,
};

static uint32_t readLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

TEE_Result parseKeyBlob(const uint8_t *blob, size_t blobSize, TEE_ObjectHandle *key)
{
    TEE_Attribute attrs[KEY_BLOB_RECORDS];
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_ObjectInfo info;
    TEE_Result res;
    size_t pos = 0;
    size_t modulusSize = 0;
    size_t i;

    *key = TEE_HANDLE_NULL;
    for (i = 0; i < KEY_BLOB_RECORDS; i++) {
        size_t count;

        /* A count field and at least one byte after it.  Compared by subtraction so a
         * huge count cannot wrap the position on a 32-bit TEE. */
        if (blobSize < 4 || pos >= blobSize - 4)
            return TEE_ERROR_BAD_FORMAT;
        count = readLe32(blob + pos);
        if (count > blobSize - pos - 4)
            return TEE_ERROR_BAD_FORMAT;
        if (i == 0)
            modulusSize = count;
        else if (count > modulusSize)
            return TEE_ERROR_BAD_FORMAT; /* no RSA component outgrows the modulus */
        TEE_InitRefAttribute(&attrs[i], keyBlobAttributes[i], blob + pos + 4, count);
        pos += 4 + count;
    }

    res = TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, (uint32_t)(8 * modulusSize), &object);
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_PopulateTransientObject(object, attrs, KEY_BLOB_RECORDS);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectInfo1(object, &info);
    /* Our operations take at most 2048-bit keys: a larger one could never sign. */
    if (res == TEE_SUCCESS && info.objectSize > CERT_MAX_KEY_BITS)
        res = TEE_ERROR_NOT_SUPPORTED;
    if (res != TEE_SUCCESS) {
        TEE_FreeTransientObject(object);
        return res;
    }
    *key = object;
    return TEE_SUCCESS;
}

TEE_Result openKey(const uint8_t id[8], TEE_ObjectHandle *key)
{
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id, 8,
                                    TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ, key);
}

TEE_Result storeKey(const uint8_t id[8], TEE_ObjectHandle key)
{
    TEE_ObjectHandle stored = TEE_HANDLE_NULL;
    TEE_Result res = TEE_CreatePersistentObject(
        TEE_STORAGE_PRIVATE, id, 8,
        TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_OVERWRITE,
        key, NULL, 0, &stored);

    if (res == TEE_SUCCESS)
        TEE_CloseObject(stored);
    return res;
}
