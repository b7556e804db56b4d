/* The call sealta makes to the unwrap TA, the platform's trusted application that unwraps
 * data sealed elsewhere. The unwrap TA is outside this system (platform/unwrapta is a
 * stand-in written to this call); sealta opens a session with UNWRAP_TA_UUID and invokes
 * UNWRAP_CMD with
 *   [0] MEMREF_INPUT   the blob's head, its first SEAL_FOREIGN_HEAD_SIZE bytes
 *   [1] MEMREF_INPUT   the rest of the blob
 *   [2] VALUE_INPUT    a = UNWRAP_FORMAT
 *   [3] MEMREF_OUTPUT  as large as the rest: receives the plain data, its size their length
 * and takes the plain data when the call succeeds. */
#ifndef SEALTA_UNWRAP_H
#define SEALTA_UNWRAP_H

/* A UUID stays on one line, where scripts/ta_uuid.sh reads it. */
/* clang-format off */
#define UNWRAP_TA_UUID \
    { 0xa599e6c6, 0xb3ea, 0x4e86, { 0xb0, 0x04, 0x48, 0x83, 0x55, 0x62, 0x93, 0x21 } }
/* clang-format on */
#define UNWRAP_CMD 0
#define UNWRAP_FORMAT 2

#endif /* SEALTA_UNWRAP_H */
