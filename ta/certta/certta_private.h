/* Pieces of certta shared between its units. */
#ifndef CERTTA_PRIVATE_H
#define CERTTA_PRIVATE_H

#include <tee_internal_api.h>

/* Object ids of the two keys in TEE private storage. */
extern const uint8_t DEVICE_KEY_OBJECT_ID[8];
extern const uint8_t ISSUER_KEY_OBJECT_ID[8];

/* The largest key an operation of ours accepts. */
#define CERT_MAX_KEY_BITS 2048

/* The most of a key blob certta reads: eight count fields and eight numbers no longer
 * than a 2048-bit modulus. Whatever follows is ignored, and a record running past this
 * belongs to a key certta refuses anyway. */
#define KEY_RECORDS 8
#define KEY_BLOB_MAX_SIZE (KEY_RECORDS * (4 + CERT_MAX_KEY_BITS / 8))

/* The records of a key blob, in blob order. */
enum {
    KEY_MODULUS,
    KEY_PUBLIC_EXPONENT,
    KEY_PRIVATE_EXPONENT,
    KEY_PRIME1,
    KEY_PRIME2,
    KEY_EXPONENT1,
    KEY_EXPONENT2,
    KEY_COEFFICIENT
};
struct KeyRecord {
    const uint8_t *bytes; /* big-endian */
    size_t size;
};

/* Splits a key blob into its eight records (pointing into the blob). */
TEE_Result splitKeyBlob(const uint8_t *blob, size_t blobSize,
                        struct KeyRecord records[KEY_RECORDS]);

/* Refuses a key certta could not sign with, or not sign right with: one that is not
 * RSA-2048, a device key whose exponent is not 65537, an exponent of 1, and CRT values
 * that do not belong to the modulus and public exponent. */
TEE_Result checkKeyRecords(const struct KeyRecord records[KEY_RECORDS], bool deviceKey);

/* True when the big-endian number is 65537, whatever zero bytes lead it. */
bool isExponent65537(const uint8_t *number, size_t length);

/* Copies a key blob (at most KEY_BLOB_MAX_SIZE bytes of it) out of client memory, checks
 * it and builds a transient RSA key pair from the copy; the caller frees it. */
TEE_Result parseKeyBlob(const uint8_t *blob, size_t blobSize, bool deviceKey,
                        TEE_ObjectHandle *key);

/* Opens a stored key for shared reading; any failure means absent. */
TEE_Result openKey(const uint8_t id[8], TEE_ObjectHandle *key);

/* Stores a key, replacing an existing object of the same id. The stored key can only
 * sign: its private part cannot be read out. */
TEE_Result storeKey(const uint8_t id[8], TEE_ObjectHandle key);

/* Signs a 20/32-byte digest (or one behind its 15/19-byte DigestInfo prefix) with
 * RSASSA-PKCS1-v1_5; *outputLength is the capacity on entry and 256 on success. */
TEE_Result signDigest(TEE_ObjectHandle key, const uint8_t *input, size_t inputLength,
                      uint8_t *output, size_t *outputLength);

/* Turns the certificate template cert (client memory, at most CERT_MAX_TEMPLATE_SIZE
 * bytes) into the device certificate: on a private copy, checks it carries the issuer
 * key's signature, writes in the MAC text (17 bytes), the device key's modulus and key
 * identifier, the hardware id and the serial number, and signs it with the issuer key.
 * Only on success is the certificate written over cert, the MAC text to out and 17 to
 * *outSize; on failure the client's memory is as it was. The name stays with the
 * trace line that carries it (certta_kept_texts.h). */
TEE_Result loadUniqueHwId(uint8_t *cert, size_t certLength, const uint8_t *mac, uint8_t *out,
                          size_t *outSize);

#endif /* CERTTA_PRIVATE_H */
