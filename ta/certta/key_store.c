/* certta's key store: key blobs turned into RSA key objects, and the two persistent key
 * objects. */
#include <tee_internal_api.h>

#include "certta_private.h"

/* Names of the two persistent key objects in TEE private storage; each is passed to openKey or
   storeKey with its length of 8. */
const uint8_t DEVICE_KEY_OBJECT_ID[8] = { 0x1F, 0xB8, 0xE7, 0xB9, 0x3A, 0xAD, 0x6E, 0x48 };
const uint8_t ISSUER_KEY_OBJECT_ID[8] = { 0xB1, 0x3C, 0x78, 0xC8, 0x15, 0x4B, 0xE6, 0x82 };

/* Record order of a key blob. */
static const uint32_t keyBlobAttributes[KEY_RECORDS] = {
    TEE_ATTR_RSA_MODULUS,   TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
    TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
    TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT,
};

/* Reads a record's byte count, least significant byte first: 00 01 00 00 gives 256. */
static uint32_t readLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* The records point into blob rather than holding copies, so blob must outlive them. With a
   modulus count of 256 at position 0, its bytes are blob[4..259] and the next count starts at 260. */
TEE_Result splitKeyBlob(const uint8_t *blob, size_t blobSize, struct KeyRecord records[KEY_RECORDS])
{
    size_t pos = 0;
    size_t i;

    for (i = 0; i < KEY_RECORDS; i++) {
        size_t count;

        /* A count field and at least one byte after it.  Compared by subtraction so a
         * huge count cannot wrap the position on a 32-bit TEE. */
        if (blobSize < 4 || pos >= blobSize - 4)
            return TEE_ERROR_BAD_FORMAT;
        count = readLe32(blob + pos);
        if (count > blobSize - pos - 4)
            return TEE_ERROR_BAD_FORMAT;
        if (i > KEY_MODULUS && count > records[KEY_MODULUS].size)
            return TEE_ERROR_BAD_FORMAT; /* no RSA component outgrows the modulus */
        records[i].bytes = blob + pos + 4;
        records[i].size = count;
        pos += 4 + count;
    }
    return TEE_SUCCESS;
}

/* The object is sized from the modulus: 256 bytes give 2048 bits. On success the caller owns the
   handle in *key; on failure nothing is left allocated. */
static TEE_Result buildKey(const struct KeyRecord records[KEY_RECORDS], TEE_ObjectHandle *key)
{
    TEE_Attribute attrs[KEY_RECORDS];
    TEE_ObjectHandle object = TEE_HANDLE_NULL;
    TEE_Result res;
    size_t i;

    for (i = 0; i < KEY_RECORDS; i++)
        TEE_InitRefAttribute(&attrs[i], keyBlobAttributes[i], records[i].bytes, records[i].size);
    res = TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR,
                                      (uint32_t)(8 * records[KEY_MODULUS].size), &object);
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_PopulateTransientObject(object, attrs, KEY_RECORDS);
    if (res != TEE_SUCCESS) {
        TEE_FreeTransientObject(object);
        return res;
    }
    *key = object;
    return TEE_SUCCESS;
}

TEE_Result parseKeyBlob(const uint8_t *blob, size_t blobSize, bool deviceKey, TEE_ObjectHandle *key)
{
    struct KeyRecord records[KEY_RECORDS];
    /* A longer blob is cut to KEY_BLOB_MAX_SIZE, so all eight records must lie within that many
       bytes. */
    const size_t copied = blobSize < KEY_BLOB_MAX_SIZE ? blobSize : KEY_BLOB_MAX_SIZE;
    uint8_t *copy;
    TEE_Result res;

    *key = TEE_HANDLE_NULL;
    /* Checked and used from a copy: the client may change its memory meanwhile. */
    copy = TEE_Malloc(copied ? copied : 1, 0);
    if (!copy)
        return TEE_ERROR_OUT_OF_MEMORY;
    TEE_MemMove(copy, blob, copied);
    /* The records point into copy, so building the key has to happen before copy is wiped below. */
    res = splitKeyBlob(copy, copied, records);
    if (res == TEE_SUCCESS)
        res = checkKeyRecords(records, deviceKey);
    if (res == TEE_SUCCESS)
        res = buildKey(records, key);
    /* The copy held the private exponent and primes. */
    TEE_MemFill(copy, 0, copied);
    TEE_Free(copy);
    return res;
}

/* Read access shared with other readers, so several sessions can hold the same key open at once. */
TEE_Result openKey(const uint8_t id[8], TEE_ObjectHandle *key)
{
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id, 8,
                                    TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ, key);
}

/* Usage is cut down to signing before the object is made persistent, so the stored key cannot be
   exported. OVERWRITE replaces an earlier key under the same id. The persistent handle is closed
   at once and later uses reopen it with openKey; key stays with the caller. */
TEE_Result storeKey(const uint8_t id[8], TEE_ObjectHandle key)
{
    TEE_ObjectHandle stored = TEE_HANDLE_NULL;
    TEE_Result res = TEE_RestrictObjectUsage1(key, TEE_USAGE_SIGN);

    if (res != TEE_SUCCESS)
        return res;
    res = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id, 8,
                                     TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META |
                                             TEE_DATA_FLAG_OVERWRITE,
                                     key, NULL, 0, &stored);
    if (res == TEE_SUCCESS)
        TEE_CloseObject(stored);
    return res;
}
