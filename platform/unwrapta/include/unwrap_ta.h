/* The contract of the unwrap TA stand-in: UUID, command and the factory blob it accepts.
 *
 * On a device the unwrap TA belongs to the platform and sealta only calls it.  This
 * stand-in lets sealta's forwarding path run on the host; its blob format is our own and
 * its keys are fixed, published constants, so it protects nothing.
 *
 * Factory blob (what sealta hands over; head and body travel as separate parameters):
 *
 *   head, 272 bytes
 *     0    8  magic "UNWRAPv1"
 *     8   16  IV of the body
 *    24    4  n, the length of the plain data, little-endian
 *    28  212  zero
 *   240   32  tag: HMAC-SHA256 under UNWRAP_MAC_KEY of head bytes 0..239 followed by the body
 *   body
 *     AES-256-CBC under UNWRAP_AES_KEY of the plain data followed by zero bytes up to a
 *     whole number of 16-byte blocks: 16 * ceil(n / 16) bytes (none for n = 0)
 *
 * Encrypt-then-MAC: the tag covers every byte but itself, so nothing is decrypted before
 * the whole blob is known to be intact. */
#ifndef UNWRAP_TA_H
#define UNWRAP_TA_H

/* The call, as sealta makes it: UNWRAP_TA_UUID, UNWRAP_CMD and UNWRAP_FORMAT. */
#include <sealta_unwrap.h>

/* UNWRAP_CMD unwraps a factory blob.
 * [0] MEMREF_INPUT   the head, exactly UNWRAP_HEAD_SIZE bytes
 * [1] MEMREF_INPUT   the body
 * [2] VALUE_INPUT    a must be UNWRAP_FORMAT; b unused
 * [3] MEMREF_OUTPUT  receives the plain data; its size becomes n
 * Results:
 *   TEE_ERROR_BAD_PARAMETERS  other parameter types, a != UNWRAP_FORMAT, a head of
 *                             another size
 *   TEE_ERROR_BAD_FORMAT      wrong magic, or a body that is not n rounded up to whole
 *                             blocks (checked before the tag)
 *   TEE_ERROR_SECURITY        the tag does not match: any other change to head or body
 *   TEE_ERROR_SHORT_BUFFER    [3] holds fewer than n bytes; its size becomes n
 * Nothing is decrypted before the tag matches: a refused blob puts no plain data in [3]. */
#define UNWRAP_PARAM_TYPES 0x6155

#define UNWRAP_HEAD_SIZE 272
#define UNWRAP_MAGIC "UNWRAPv1"
#define UNWRAP_MAGIC_SIZE 8
#define UNWRAP_IV_OFFSET 8
#define UNWRAP_LENGTH_OFFSET 24
#define UNWRAP_TAG_OFFSET 240
#define UNWRAP_TAG_SIZE 32

/* The stand-in factory keys: 32 ASCII bytes each, public on purpose. */
#define UNWRAP_AES_KEY "tethra unwrap stand-in: AES key!"
#define UNWRAP_MAC_KEY "tethra unwrap stand-in: MAC key!"
#define UNWRAP_KEY_SIZE 32

#endif /* UNWRAP_TA_H */
