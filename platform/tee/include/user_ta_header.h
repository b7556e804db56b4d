/* What a trusted application declares about itself in its user_ta_header_defines.h:
 * header flags and extra properties.  The host TEE reads them from the table that
 * ta_host_header.c builds into every TA. */
#ifndef USER_TA_HEADER_H
#define USER_TA_HEADER_H

#include <tee_api_types.h>

#define TA_FLAG_USER_MODE (1u << 0)
#define TA_FLAG_EXEC_DDR (1u << 1)
#define TA_FLAG_SINGLE_INSTANCE (1u << 2)
#define TA_FLAG_MULTI_SESSION (1u << 3)
#define TA_FLAG_INSTANCE_KEEP_ALIVE (1u << 4)

/* Stack the framework needs on top of the TA's own. */
#define TA_FRAMEWORK_STACK_SIZE 2048

enum user_ta_prop_type {
    USER_TA_PROP_TYPE_BOOL,
    USER_TA_PROP_TYPE_U32,
    USER_TA_PROP_TYPE_UUID,
    USER_TA_PROP_TYPE_IDENTITY,
    USER_TA_PROP_TYPE_STRING,
    USER_TA_PROP_TYPE_BINARY_BLOCK,
    USER_TA_PROP_TYPE_U64,
};

struct user_ta_property {
    const char *name;
    enum user_ta_prop_type type;
    const void *value;
};

#endif /* USER_TA_HEADER_H */
