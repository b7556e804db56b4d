/* The device certificate: a DER X.509 template, signed in advance by the issuer key and
 * holding placeholders, becomes this device's certificate. The template is never parsed:
 * placeholders are found by byte search and replaced at their first occurrence, and the
 * signed part and the signature sit at fixed places:
 *   bytes 0-3          outer SEQUENCE header
 *   bytes 4..L-277     to-be-signed part (L - 280 bytes)
 *   last 276 bytes     signature algorithm and BIT STRING header (20), signature (256) */
#include <certta_placeholders.h>
#include <certta_ta.h>
#include <string.h>
#include <tee_internal_api.h>
#include <trace.h>

#include "certta_kept_texts.h"
#include "certta_private.h"

#define TRAILER_SIZE 276
#define SIGNATURE_SIZE 256
#define TBS_OFFSET 4
#define MAC_SIZE CERTTA_PLACEHOLDER_MAC_SIZE
#define HW_ID_SIZE CERTTA_PLACEHOLDER_HW_ID_SIZE
#define SERIAL_SIZE CERTTA_PLACEHOLDER_SERIAL_SIZE
#define KEY_ID_SIZE 20
#define RSA_PUBLIC_KEY_SIZE 270
#define MODULUS_SIZE 257
#define SHA256_SIZE 32

static const char MAC_PLACEHOLDER[MAC_SIZE] = CERTTA_PLACEHOLDER_MAC;
static const char HW_ID_PLACEHOLDER[HW_ID_SIZE] = CERTTA_PLACEHOLDER_HW_ID;
static const char SERIAL_PLACEHOLDER[SERIAL_SIZE] = CERTTA_PLACEHOLDER_SERIAL;

/* SubjectPublicKeyInfo up to the RSAPublicKey: SEQUENCE, rsaEncryption with NULL
 * parameters, BIT STRING of 271 bytes with no unused bits. */
static const uint8_t SPKI_PREFIX[24] = {
    0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
    0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00,
};

static const char DEVICE_ID_PROPERTY[] = "gpd.tee.deviceID";

/* The lowest offset at which pattern lies wholly inside buffer, or -1. */
static long findPattern(const uint8_t *buffer, size_t length, const void *pattern,
                        size_t patternLength)
{
    size_t i;

    if (patternLength == 0 || patternLength > length)
        return -1;
    for (i = 0; i + patternLength <= length; i++)
        if (memcmp(buffer + i, pattern, patternLength) == 0)
            return (long)i;
    return -1;
}

/* Overwrites the first occurrence of pattern with a value of the same length. */
static bool replacePattern(uint8_t *buffer, size_t length, const void *pattern, const void *value,
                           size_t patternLength)
{
    const long at = findPattern(buffer, length, pattern, patternLength);

    if (at < 0)
        return false;
    memcpy(buffer + at, value, patternLength);
    return true;
}

/* SHA-256 of the to-be-signed part. */
static bool digestTemplate(const uint8_t *cert, size_t length, uint8_t digest[SHA256_SIZE])
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    size_t digestLength = SHA256_SIZE;
    TEE_Result res = TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);

    if (res != TEE_SUCCESS)
        return false;
    res = TEE_DigestDoFinal(op, cert + TBS_OFFSET, length - TRAILER_SIZE - TBS_OFFSET, digest,
                            &digestLength);
    TEE_FreeOperation(op);
    return res == TEE_SUCCESS && digestLength == SHA256_SIZE;
}

/* Signs the to-be-signed part with SHA-256 and the key, into the last 256 bytes. */
static bool signTemplate(uint8_t *cert, size_t length, TEE_ObjectHandle issuer)
{
    uint8_t digest[SHA256_SIZE];
    size_t signatureLength = SIGNATURE_SIZE;

    return digestTemplate(cert, length, digest) &&
           signDigest(issuer, digest, sizeof digest, cert + length - SIGNATURE_SIZE,
                      &signatureLength) == TEE_SUCCESS;
}

/* The issuer's public key as an object of its own: the stored key pair may only sign. */
static TEE_Result issuerPublicKey(TEE_ObjectHandle issuer, TEE_ObjectHandle *publicKey,
                                  size_t *modulusLength)
{
    uint8_t modulus[SIGNATURE_SIZE];
    uint8_t exponent[SIGNATURE_SIZE];
    size_t n = sizeof modulus;
    size_t e = sizeof exponent;
    TEE_Attribute attrs[2];
    TEE_Result res;

    res = TEE_GetObjectBufferAttribute(issuer, TEE_ATTR_RSA_MODULUS, modulus, &n);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectBufferAttribute(issuer, TEE_ATTR_RSA_PUBLIC_EXPONENT, exponent, &e);
    if (res != TEE_SUCCESS)
        return res;
    res = TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY, (uint32_t)(8 * n), publicKey);
    if (res != TEE_SUCCESS)
        return res;
    TEE_InitRefAttribute(&attrs[0], TEE_ATTR_RSA_MODULUS, modulus, n);
    TEE_InitRefAttribute(&attrs[1], TEE_ATTR_RSA_PUBLIC_EXPONENT, exponent, e);
    res = TEE_PopulateTransientObject(*publicKey, attrs, 2);
    if (res != TEE_SUCCESS) {
        TEE_FreeTransientObject(*publicKey);
        *publicKey = TEE_HANDLE_NULL;
        return res;
    }
    *modulusLength = n;
    return TEE_SUCCESS;
}

/* True when the template's last 256 bytes are the issuer key's signature of its
 * to-be-signed part. Nothing is signed to find out: a template that is not the issuer's
 * never gets the issuer's signature, not even in TA memory. A key shorter than 2048 bits
 * (stored by an older build) signs behind zero bytes. */
static TEE_Result verifyTemplate(const uint8_t *cert, size_t length, TEE_ObjectHandle issuer)
{
    const uint8_t *signature = cert + length - SIGNATURE_SIZE;
    TEE_ObjectHandle publicKey = TEE_HANDLE_NULL;
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    uint8_t digest[SHA256_SIZE];
    size_t modulusLength = 0;
    size_t i;
    TEE_Result res;

    if (!digestTemplate(cert, length, digest))
        return CERT_ERR_SIGN;
    if (issuerPublicKey(issuer, &publicKey, &modulusLength) != TEE_SUCCESS)
        return CERT_ERR_SIGN;
    for (i = 0; i < SIGNATURE_SIZE - modulusLength; i++)
        if (signature[i] != 0) {
            TEE_FreeTransientObject(publicKey);
            return CERT_ERR_TEMPLATE_SIGNATURE;
        }
    res = TEE_AllocateOperation(&op, TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_VERIFY,
                                CERT_MAX_KEY_BITS);
    if (res == TEE_SUCCESS)
        res = TEE_SetOperationKey(op, publicKey);
    if (res == TEE_SUCCESS)
        res = TEE_AsymmetricVerifyDigest(op, NULL, 0, digest, sizeof digest,
                                         signature + SIGNATURE_SIZE - modulusLength, modulusLength);
    if (op != TEE_HANDLE_NULL)
        TEE_FreeOperation(op);
    TEE_FreeTransientObject(publicKey);
    if (res == TEE_ERROR_SIGNATURE_INVALID)
        return CERT_ERR_TEMPLATE_SIGNATURE;
    return res == TEE_SUCCESS ? TEE_SUCCESS : CERT_ERR_SIGN;
}

/* The device key's modulus as the template holds it: a zero byte and 256 bytes. Only an
 * RSA-2048 key with exponent 65537 fits: the template's public key carries that exponent
 * and room for exactly that modulus, and any other key would give a certificate whose key
 * is not the device's (CERT_ERR_DEVICE_KEY_MISFIT). */
static TEE_Result readDeviceModulus(uint8_t modulus[MODULUS_SIZE])
{
    TEE_ObjectHandle device = TEE_HANDLE_NULL;
    uint8_t exponent[8];
    size_t n = MODULUS_SIZE - 1;
    size_t e = sizeof exponent;
    TEE_Result res = openKey(DEVICE_KEY_OBJECT_ID, &device);

    if (res != TEE_SUCCESS)
        return CERT_ERR_NO_DEVICE_KEY;
    res = TEE_GetObjectBufferAttribute(device, TEE_ATTR_RSA_MODULUS, modulus + 1, &n);
    if (res == TEE_SUCCESS)
        res = TEE_GetObjectBufferAttribute(device, TEE_ATTR_RSA_PUBLIC_EXPONENT, exponent, &e);
    TEE_CloseObject(device);
    /* A modulus or exponent too long for the buffers is a misfit too. */
    if (res == TEE_ERROR_SHORT_BUFFER)
        return CERT_ERR_DEVICE_KEY_MISFIT;
    if (res != TEE_SUCCESS)
        return CERT_ERR_NO_DEVICE_KEY;
    if (n != MODULUS_SIZE - 1 || !(modulus[1] & 0x80) || !isExponent65537(exponent, e)) {
        EMSG("the device key is not RSA-%d with exponent %d: it does not fit the template",
             CERTTA_DEVICE_KEY_BITS, CERTTA_DEVICE_KEY_EXPONENT);
        return CERT_ERR_DEVICE_KEY_MISFIT;
    }
    modulus[0] = 0;
    return TEE_SUCCESS;
}

static void hexByte(char *out, uint8_t b)
{
    static const char digits[] = "0123456789abcdef";

    out[0] = digits[b >> 4];
    out[1] = digits[b & 15];
}

/* 20 lowercase hex digits: timeLow, timeMid and clockSeqAndNode bytes 0-3. */
static TEE_Result readHardwareId(char hwId[HW_ID_SIZE])
{
    TEE_UUID id;
    TEE_Result res = TEE_GetPropertyAsUUID(TEE_PROPSET_TEE_IMPLEMENTATION, DEVICE_ID_PROPERTY, &id);
    size_t i;

    if (res != TEE_SUCCESS) {
        EMSG(CERTTA_TRACE_DEVICE_ID_FAILED, DEVICE_ID_PROPERTY, (unsigned int)res);
        return res;
    }
    for (i = 0; i < 4; i++)
        hexByte(hwId + 2 * i, (uint8_t)(id.timeLow >> (24 - 8 * i)));
    hexByte(hwId + 8, (uint8_t)(id.timeMid >> 8));
    hexByte(hwId + 10, (uint8_t)id.timeMid);
    for (i = 0; i < 4; i++)
        hexByte(hwId + 12 + 2 * i, id.clockSeqAndNode[i]);
    return TEE_SUCCESS;
}

/* SHA-1 over the 270-byte RSAPublicKey that follows the SubjectPublicKeyInfo prefix. */
static bool computeKeyId(const uint8_t *cert, size_t length, uint8_t keyId[KEY_ID_SIZE])
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    size_t keyIdLength = KEY_ID_SIZE;
    const long at = findPattern(cert, length, SPKI_PREFIX, sizeof SPKI_PREFIX);
    const size_t start = (size_t)at + sizeof SPKI_PREFIX;
    TEE_Result res;

    /* A prefix too near the end is no public key: never hash past the template. */
    if (at < 0 || length - start < RSA_PUBLIC_KEY_SIZE)
        return false;
    res = TEE_AllocateOperation(&op, TEE_ALG_SHA1, TEE_MODE_DIGEST, 0);
    if (res != TEE_SUCCESS)
        return false;
    res = TEE_DigestDoFinal(op, cert + start, RSA_PUBLIC_KEY_SIZE, keyId, &keyIdLength);
    TEE_FreeOperation(op);
    return res == TEE_SUCCESS && keyIdLength == KEY_ID_SIZE;
}

/* Each hardware id character XOR the key identifier byte; a positive INTEGER whose
 * first byte is not zero. */
static void makeSerial(const char hwId[HW_ID_SIZE], const uint8_t keyId[KEY_ID_SIZE],
                       uint8_t serial[SERIAL_SIZE])
{
    size_t i;

    for (i = 0; i < SERIAL_SIZE; i++)
        serial[i] = (uint8_t)hwId[i] ^ keyId[i];
    serial[0] &= 0x7F;
    if (serial[0] == 0)
        serial[0] = 1;
}

/* Patches the template (a private copy) in place and signs it. */
static TEE_Result patchTemplate(uint8_t *cert, size_t length, const uint8_t *mac,
                                const uint8_t modulus[MODULUS_SIZE], TEE_ObjectHandle issuer)
{
    uint8_t keyId[KEY_ID_SIZE];
    uint8_t serial[SERIAL_SIZE];
    char hwId[HW_ID_SIZE];
    TEE_Result res = verifyTemplate(cert, length, issuer);

    if (res != TEE_SUCCESS)
        return res;
    if (readHardwareId(hwId) != TEE_SUCCESS)
        return CERT_ERR_NO_DEVICE_ID;
    if (!replacePattern(cert, length, MAC_PLACEHOLDER, mac, MAC_SIZE) ||
        !replacePattern(cert, length, CERTTA_PLACEHOLDER_MODULUS, modulus, MODULUS_SIZE) ||
        !computeKeyId(cert, length, keyId) ||
        !replacePattern(cert, length, CERTTA_PLACEHOLDER_KEY_ID, keyId, KEY_ID_SIZE) ||
        !replacePattern(cert, length, HW_ID_PLACEHOLDER, hwId, HW_ID_SIZE))
        return CERT_ERR_TEMPLATE;
    makeSerial(hwId, keyId, serial);
    if (!replacePattern(cert, length, SERIAL_PLACEHOLDER, serial, SERIAL_SIZE))
        return CERT_ERR_TEMPLATE;
    return signTemplate(cert, length, issuer) ? TEE_SUCCESS : CERT_ERR_SIGN;
}

TEE_Result loadUniqueHwId(uint8_t *cert, size_t certLength, const uint8_t *mac, uint8_t *out,
                          size_t *outSize)
{
    TEE_ObjectHandle issuer = TEE_HANDLE_NULL;
    uint8_t modulus[MODULUS_SIZE];
    uint8_t macCopy[MAC_SIZE];
    uint8_t *copy = NULL;
    TEE_Result res;

    if (openKey(ISSUER_KEY_OBJECT_ID, &issuer) != TEE_SUCCESS)
        return CERT_ERR_NO_ISSUER_KEY;
    res = readDeviceModulus(modulus);
    /* Header, signed part and trailer: anything shorter has nowhere for them. */
    if (res == TEE_SUCCESS && certLength <= TRAILER_SIZE + TBS_OFFSET)
        res = CERT_ERR_TEMPLATE;
    /* Checked, patched and signed as a copy: the client's memory may change under us, and
     * the issuer's signature must only ever be over the template that was checked. */
    if (res == TEE_SUCCESS) {
        copy = TEE_Malloc(certLength, 0);
        if (!copy)
            res = TEE_ERROR_OUT_OF_MEMORY;
    }
    if (res == TEE_SUCCESS) {
        TEE_MemMove(copy, cert, certLength);
        TEE_MemMove(macCopy, mac, MAC_SIZE);
        res = patchTemplate(copy, certLength, macCopy, modulus, issuer);
    }
    if (res == TEE_SUCCESS) {
        TEE_MemMove(cert, copy, certLength);
        TEE_MemMove(out, macCopy, MAC_SIZE);
        *outSize = MAC_SIZE;
    }
    TEE_Free(copy);
    TEE_CloseObject(issuer);
    return res;
}
