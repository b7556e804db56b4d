/* The table every TA built for the host carries (see ta_host_header.c): what a device's
 * TA header and property table hold, plus the entry points, so the host TEE needs a
 * single dlsym per TA. */
#ifndef TEEHOST_TA_HEAD_H
#define TEEHOST_TA_HEAD_H

#include <tee_internal_api.h>
#include <user_ta_header.h>

#define TEEHOST_TA_HEAD_SYMBOL "teehost_ta_head"
#define TEEHOST_TA_HEAD_MAGIC 0x54454554u /* "TTET" */

struct teehost_ta_head {
    uint32_t magic;
    TEE_UUID uuid;
    uint32_t flags;
    uint32_t stackSize; /* header stack size: TA stack plus the framework's */
    uint32_t dataSize;
    const struct user_ta_property* props;
    size_t numProps;
    TEE_Result (*create)(void);
    void (*destroy)(void);
    TEE_Result (*openSession)(uint32_t, TEE_Param*, void**);
    void (*closeSession)(void*);
    TEE_Result (*invokeCommand)(void*, uint32_t, uint32_t, TEE_Param*);
};

#endif /* TEEHOST_TA_HEAD_H */
