/* The unwrap TA stand-in's header and properties, read by the TEE when it loads the TA. */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <unwrap_ta.h>

#define TA_UUID UNWRAP_TA_UUID

#define TA_FLAGS (TA_FLAG_USER_MODE | TA_FLAG_EXEC_DDR | TA_FLAG_MULTI_SESSION)
#define TA_STACK_SIZE (2 * 1024)
/* A copy of the largest body sealta hands over (32 KiB) and room for the operations. */
#define TA_DATA_SIZE (40 * 1024)

#define TA_VERSION "host stand-in"
#define TA_DESCRIPTION "Unwraps factory blobs for sealta on a development machine"

#endif /* USER_TA_HEADER_DEFINES_H */
