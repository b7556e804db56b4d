/* sealta's header and properties, read by the TEE when it loads the TA. */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <sealta_ta.h>

#define TA_UUID TA_SEALTA_UUID

#define TA_FLAGS (TA_FLAG_USER_MODE | TA_FLAG_EXEC_DDR | TA_FLAG_MULTI_SESSION)
#define TA_STACK_SIZE (2 * 1024)
/* The largest foreign blob's copy (SEAL_FOREIGN_HEAD_SIZE + SEAL_FOREIGN_MAX_BODY), its
 * unwrapped body and the allocator's own overhead. */
#define TA_DATA_SIZE (80 * 1024)

#define TA_VERSION "Undefined version"
#define TA_DESCRIPTION "Undefined description"

#endif /* USER_TA_HEADER_DEFINES_H */
