/* The contract between certta and its clients: UUID, commands and result codes.
 *
 * certta keeps two RSA key pairs in TEE private storage: the issuer key, which signs the
 * device certificate and whose presence means the device is provisioned, and the device
 * key, which signs digests for clients.  Parameter types are compared exactly; any other
 * command, parameter-type value or size gives TEE_ERROR_BAD_PARAMETERS. */
#ifndef CERTTA_TA_H
#define CERTTA_TA_H

/* A UUID stays on one line, where scripts/ta_uuid.sh reads it. */
/* clang-format off */
#define TA_CERTTA_UUID \
    { 0xa0c8cf82, 0x4352, 0x40b5, { 0xa5, 0xc4, 0xe8, 0x64, 0x61, 0x7c, 0xae, 0x38 } }
/* clang-format on */

/* Signs with the device key.
 * [0] MEMREF_INPUT   a SHA-1 (20 bytes) or SHA-256 (32 bytes) digest, or the same
 *                    behind its DigestInfo prefix (35 or 51 bytes; the prefix is skipped)
 * [1] MEMREF_INPUT   not used
 * [2] MEMREF_OUTPUT  at least 256 bytes; receives the RSASSA-PKCS1-v1_5 signature, size 256
 * CERT_ERR_NO_DEVICE_KEY (size 0) before provisioning, CERT_ERR_SIGN on any other failure
 * (parameter 2 untouched). */
#define CERT_CMD_SIGN 0

/* Makes the device certificate from a template signed by the issuer key.
 * [0] MEMREF_INPUT   MAC address text, exactly 17 bytes
 * [1] MEMREF_INOUT   certificate template (DER, more than 280 bytes, at most
 *                    CERT_MAX_TEMPLATE_SIZE; a longer one gives TEE_ERROR_EXCESS_DATA),
 *                    replaced by the device certificate; its size stays the same
 * [2] MEMREF_INOUT   at least 200 bytes; receives the 17 MAC bytes, size 17
 * The template must carry the issuer key's signature (else CERT_ERR_TEMPLATE_SIGNATURE)
 * and the placeholders "AA:BB:CC:DD:EE:FF", the placeholder modulus and key identifier
 * (certta_placeholders.h), "<UNIQUE HARDWARE ID>" and "<CERT SERIAL NUMBER>" (else
 * CERT_ERR_TEMPLATE). CERT_ERR_NO_ISSUER_KEY / CERT_ERR_NO_DEVICE_KEY before provisioning;
 * CERT_ERR_DEVICE_KEY_MISFIT when the device key is not RSA-2048 with public exponent
 * 65537, the key the template's public key stands for; CERT_ERR_NO_DEVICE_ID when the TEE
 * gives no gpd.tee.deviceID, from which the hardware id comes.
 * certta works on a copy of the template in its own memory: the template's signature is
 * verified with the issuer's public key (no issuer signature is made for a template that
 * is not the issuer's), and the certificate is signed and written back only on success.
 * On any failure parameters 1 and 2 are as the caller sent them. */
#define CERT_CMD_MAKE_DEVICE_CERT 1
#define CERT_MAX_TEMPLATE_SIZE 8192

/* Stores both keys, replacing earlier ones.
 * [0] MEMREF_INPUT   key blob of the issuer key
 * [1] MEMREF_INPUT   key blob of the device key, or empty to generate a 2048-bit key
 * A key blob is eight records, each a 32-bit little-endian byte count and that many bytes
 * of a big-endian number: modulus, public exponent, private exponent, prime 1, prime 2,
 * exponent 1, exponent 2, coefficient.  Bytes after the eighth record are ignored.
 * Only RSA-2048 keys are taken, and a device key must have the public exponent 65537 (the
 * one the certificate template carries). Their numbers are checked before anything is
 * stored: p·q = n, e·dP ≡ 1 (mod p−1), e·dQ ≡ 1 (mod q−1), q·qInv ≡ 1 (mod p), e > 1; the
 * TEE would store CRT values that do not belong to the key, and every signature with
 * them would end the TA. A refused key gives CERT_ERR_BAD_ISSUER_KEY_BLOB or
 * CERT_ERR_BAD_DEVICE_KEY_BLOB; both keys are checked before either is stored, so it
 * leaves the earlier keys as they were. Stored keys can only sign: their private parts
 * cannot be read out of the TEE. */
#define CERT_CMD_PROVISION_KEYS 99

/* [0] VALUE_OUTPUT   a = 1 when the issuer key is stored, else 0 */
#define CERT_CMD_IS_PROVISIONED 100

/* Result codes of certta's own: small negative numbers as 32-bit values. */
#define CERT_ERR_NO_DEVICE_KEY 0xFFFFFF9C       /* -100 */
#define CERT_ERR_NO_ISSUER_KEY 0xFFFFFF9B       /* -101 */
#define CERT_ERR_STORE_DEVICE_KEY 0xFFFFFF9A    /* -102 */
#define CERT_ERR_STORE_ISSUER_KEY 0xFFFFFF99    /* -103 */
#define CERT_ERR_BAD_DEVICE_KEY_BLOB 0xFFFFFF98 /* -104 */
#define CERT_ERR_BAD_ISSUER_KEY_BLOB 0xFFFFFF97 /* -105 */
#define CERT_ERR_KEYGEN 0xFFFFFF96              /* -106 */
#define CERT_ERR_SIGN 0xFFFFFF94                /* -108 */
#define CERT_ERR_TEMPLATE 0xFFFFFF93            /* -109 */
#define CERT_ERR_TEMPLATE_SIGNATURE 0xFFFFFF92  /* -110 */
#define CERT_ERR_DEVICE_KEY_MISFIT 0xFFFFFF91   /* -111 */
#define CERT_ERR_NO_DEVICE_ID 0xFFFFFF90        /* -112 */

/* Every signature is this long, whatever the key. */
#define CERT_SIGNATURE_SIZE 256

#endif /* CERTTA_TA_H */
