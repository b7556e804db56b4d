/* Pieces of certta shared between its units. */
#ifndef CERTTA_PRIVATE_H
#define CERTTA_PRIVATE_H

#include <tee_internal_api.h>

/* Object ids of the two keys in TEE private storage. */
extern const uint8_t DEVICE_KEY_OBJECT_ID[8];
extern const uint8_t ISSUER_KEY_OBJECT_ID[8];

/* The largest key an operation of ours accepts. */
#define CERT_MAX_KEY_BITS 2048

/* Builds a transient RSA key pair from a key blob; the caller frees it. */
TEE_Result parseKeyBlob(const uint8_t *blob, size_t blobSize, TEE_ObjectHandle *key);

/* Opens a stored key for shared reading; any failure means absent. */
TEE_Result openKey(const uint8_t id[8], TEE_ObjectHandle *key);

/* Stores a key, replacing an existing object of the same id. */
TEE_Result storeKey(const uint8_t id[8], TEE_ObjectHandle key);

/* Signs a 20/32-byte digest (or one behind its 15/19-byte DigestInfo prefix) with
 * RSASSA-PKCS1-v1_5; *outputLength is the capacity on entry and 256 on success. */
TEE_Result signDigest(TEE_ObjectHandle key, const uint8_t *input, size_t inputLength,
                      uint8_t *output, size_t *outputLength);

/* Turns the certificate template cert (patched in place) into the device certificate:
 * checks it carries the issuer key's signature, writes in the MAC text (17 bytes), the
 * device key's modulus and key identifier, the hardware id and the serial number, and
 * signs it with the issuer key. Copies the MAC text to out and sets *outSize to 17. */
TEE_Result loadUniqueHwId(uint8_t *cert, size_t certLength, const uint8_t *mac, uint8_t *out,
                          size_t *outSize);

#endif /* CERTTA_PRIVATE_H */
