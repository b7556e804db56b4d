/* A fake of the unwrap TA for sealta's tests: the unwrap TA's UUID, loaded from a TA
 * folder of the test's own instead of the real stand-in. */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H

#include <unwrap_ta.h>

#define TA_UUID UNWRAP_TA_UUID

#define TA_FLAGS (TA_FLAG_USER_MODE | TA_FLAG_EXEC_DDR | TA_FLAG_MULTI_SESSION)
#define TA_STACK_SIZE (2 * 1024)
#define TA_DATA_SIZE (32 * 1024)

#define TA_VERSION "test"
#define TA_DESCRIPTION "checks how sealta calls the unwrap TA"

#endif
