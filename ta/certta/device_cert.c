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
static bool replacePattern(uint8_t *buffer, size_t length, const void *pattern,
                           const void *value, size_t patternLength)
{
    const long at = findPattern(buffer, length, pattern, patternLength);

    if (at < 0)
        return false;
    memcpy(buffer + at, value, patternLength);
    return true;
}

/* Signs the to-be-signed part with SHA-256 and the key, into the last 256 bytes. */
static bool signTemplate(uint8_t *cert, size_t length, TEE_ObjectHandle issuer)
{
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    uint8_t digest[32];
    size_t digestLength = sizeof digest;
    size_t signatureLength = SIGNATURE_SIZE;
    TEE_Result res = TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);

    if (res != TEE_SUCCESS)
        return false;
    res = TEE_DigestDoFinal(op, cert + TBS_OFFSET, length - TRAILER_SIZE - TBS_OFFSET, digest,
                            &digestLength);
    TEE_FreeOperation(op);
    if (res != TEE_SUCCESS || digestLength != sizeof digest)
        return false;
    return signDigest(issuer, digest, digestLength, cert + length - SIGNATURE_SIZE,
                      &signatureLength) == TEE_SUCCESS;
}

/* True when the big-endian number is 65537, whatever zero bytes lead it. */
static bool isExponent65537(const uint8_t *number, size_t length)
{
    static const uint8_t f4[3] = { 0x01, 0x00, 0x01 };

    while (length > 0 && number[0] == 0) {
        number++;
        length--;
    }
    return length == sizeof f4 && memcmp(number, f4, sizeof f4) == 0;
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
        EMSG("loadUniqueHwId: TEE_GetPropertyAsUUID failed. property=%s, ret=%#x:\n",
             DEVICE_ID_PROPERTY, (unsigned int)res);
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

/* Patches the template in place: step by step, so after a failure past the template
 * check it may hold some replacements and a signature that does not match. */
static TEE_Result patchTemplate(uint8_t *cert, size_t length, const uint8_t *mac,
                                const uint8_t modulus[MODULUS_SIZE], TEE_ObjectHandle issuer)
{
    uint8_t signature[SIGNATURE_SIZE];
    uint8_t keyId[KEY_ID_SIZE];
    uint8_t serial[SERIAL_SIZE];
    char hwId[HW_ID_SIZE];

    /* Only a template this issuer key has signed over its placeholder contents signs to
     * the same bytes again (PKCS#1 v1.5 signatures are deterministic). */
    memcpy(signature, cert + length - SIGNATURE_SIZE, SIGNATURE_SIZE);
    if (!signTemplate(cert, length, issuer))
        return CERT_ERR_SIGN;
    if (memcmp(signature, cert + length - SIGNATURE_SIZE, SIGNATURE_SIZE) != 0)
        return CERT_ERR_TEMPLATE_SIGNATURE;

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
    TEE_Result res;

    if (openKey(ISSUER_KEY_OBJECT_ID, &issuer) != TEE_SUCCESS)
        return CERT_ERR_NO_ISSUER_KEY;
    memcpy(out, mac, MAC_SIZE);
    *outSize = MAC_SIZE;
    res = readDeviceModulus(modulus);
    /* Header, signed part and trailer: anything shorter has nowhere for them, and is
     * refused before any byte past its end could be read. */
    if (res == TEE_SUCCESS && certLength <= TRAILER_SIZE + TBS_OFFSET)
        res = CERT_ERR_TEMPLATE;
    if (res == TEE_SUCCESS)
        res = patchTemplate(cert, certLength, mac, modulus, issuer);
    TEE_CloseObject(issuer);
    return res;
}
