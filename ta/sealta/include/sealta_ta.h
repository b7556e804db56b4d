/* The contract between sealta and its clients: UUID and commands.
 *
 * sealta seals data under an AES-256 key that it creates in TEE private storage on the
 * first seal and never gives out, so that only this device can unseal it; data sealed
 * elsewhere (at the factory) is handed to the unwrap TA instead.  Parameter types are
 * compared exactly; anything else gives TEE_ERROR_BAD_PARAMETERS.
 *
 * Sealed form of n >= 1 bytes: a 16-byte random IV, then the AES-256-CBC ciphertext of
 * the bytes with PKCS#7 padding (1 to 16 bytes): SEAL_SEALED_SIZE(n) bytes in all.
 *
 * Sealing keeps data secret; it does not protect it from change. The form carries no
 * MAC (data sealed so far relies on it as it is): a changed IV changes the first block
 * and goes unnoticed, and a damaged blob is refused only when its padding happens to come
 * out wrong. Whoever needs to notice a change must add a check of their own, inside the
 * sealed data. Any client of the TEE may seal and unseal. */
#ifndef SEALTA_TA_H
#define SEALTA_TA_H

/* A UUID stays on one line, where scripts/ta_uuid.sh reads it. */
/* clang-format off */
#define TA_SEALTA_UUID \
    { 0x84a205f9, 0xfdc1, 0x46cd, { 0x82, 0x0c, 0x0f, 0x96, 0x38, 0xe1, 0xe1, 0x1e } }
/* clang-format on */

/* Seals.
 * [0] MEMREF_INPUT   the data, at least 1 byte (else TEE_ERROR_BAD_PARAMETERS)
 * [1] VALUE_INPUT    a must be non-zero (else TEE_ERROR_NOT_IMPLEMENTED); b unused
 * [2] MEMREF_OUTPUT  receives the sealed data; a capacity below the sealed size gives
 *                    TEE_ERROR_SHORT_BUFFER, with the size left as it was */
#define SEAL_CMD_SEAL 0

/* Unseals.
 * [0] MEMREF_INPUT   the sealed data
 * [1] VALUE_INPUT    a non-zero: sealed by this TA (at least 32 bytes, else
 *                    TEE_ERROR_BAD_PARAMETERS; TEE_ERROR_ITEM_NOT_FOUND before the first
 *                    seal; TEE_ERROR_BAD_FORMAT for bad padding, checked in constant
 *                    time before anything is written to parameter 2);
 *                    a zero: sealed elsewhere, handed to the unwrap TA (at least 272
 *                    bytes, else TEE_ERROR_GENERIC; a body beyond
 *                    SEAL_FOREIGN_MAX_BODY gives TEE_ERROR_EXCESS_DATA; any failure
 *                    there gives TEE_ERROR_GENERIC)
 * [2] MEMREF_OUTPUT  receives the plain data; TEE_ERROR_SHORT_BUFFER when it does not fit
 *                    (for own data, room for the sealed size less 16 bytes is needed,
 *                    and that size is reported). Nothing is written to it on failure. */
#define SEAL_CMD_UNSEAL 1

/* Size of the sealed form of n >= 1 bytes. */
#define SEAL_SEALED_SIZE(n) (16 * ((n) / 16) + 32)

/* Data sealed elsewhere: a head of this many bytes for the unwrap TA, then the body.
 * sealta takes bodies of at most SEAL_FOREIGN_MAX_BODY bytes (it holds the unwrapped data
 * in its own memory meanwhile); a longer blob gives TEE_ERROR_EXCESS_DATA. */
#define SEAL_FOREIGN_HEAD_SIZE 272
#define SEAL_FOREIGN_MAX_BODY 32768

/* The parameter types of both commands. */
#define SEAL_PARAM_TYPES 0x0615

#endif /* SEALTA_TA_H */
