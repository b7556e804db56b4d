/* Built into every TA for the host TEE: the header and property table a device's TA dev
 * kit would make from user_ta_header_defines.h, with the same defaults. */
#include <tee_internal_api.h>
#include <user_ta_header.h>
#include <user_ta_header_defines.h>

#include "teehost_ta_head.h"

#ifndef TA_VERSION
/* Defaults for the two string properties when user_ta_header_defines.h leaves them undefined. */
#define TA_VERSION "Undefined version"
#endif
#ifndef TA_DESCRIPTION
#define TA_DESCRIPTION "Undefined description"
#endif

/* The flag bits become bool objects because the table's bool entries are read through a bool
   pointer when properties are looked up. */
static const bool ta_single_instance = (TA_FLAGS & TA_FLAG_SINGLE_INSTANCE) != 0;
static const bool ta_multi_session = (TA_FLAGS & TA_FLAG_MULTI_SESSION) != 0;
static const bool ta_keep_alive = (TA_FLAGS & TA_FLAG_INSTANCE_KEEP_ALIVE) != 0;
static const uint32_t ta_data_size = TA_DATA_SIZE;
static const uint32_t ta_stack_size = TA_STACK_SIZE;

/* Standard properties come first and extension properties after; a lookup takes the first match,
   so an extension reusing a standard name does not replace it. */
static const struct user_ta_property ta_props[] = {
    {"gpd.ta.singleInstance", USER_TA_PROP_TYPE_BOOL, &ta_single_instance},
    {"gpd.ta.multiSession", USER_TA_PROP_TYPE_BOOL, &ta_multi_session},
    {"gpd.ta.instanceKeepAlive", USER_TA_PROP_TYPE_BOOL, &ta_keep_alive},
    {"gpd.ta.dataSize", USER_TA_PROP_TYPE_U32, &ta_data_size},
    {"gpd.ta.stackSize", USER_TA_PROP_TYPE_U32, &ta_stack_size},
    {"gpd.ta.version", USER_TA_PROP_TYPE_STRING, TA_VERSION},
    {"gpd.ta.description", USER_TA_PROP_TYPE_STRING, TA_DESCRIPTION},
#ifdef TA_CURRENT_TA_EXT_PROPERTIES
    TA_CURRENT_TA_EXT_PROPERTIES
#endif
};

/* Exported with default visibility under the name TEEHOST_TA_HEAD_SYMBOL gives, so a single symbol
   lookup finds it even if the TA hides its other symbols. numProps is counted from the array, so
   extension properties are included. */
__attribute__((visibility("default"))) const struct teehost_ta_head teehost_ta_head = {
    .magic = TEEHOST_TA_HEAD_MAGIC,
    .uuid = TA_UUID,
    .flags = TA_FLAGS,
    .stackSize = TA_STACK_SIZE + TA_FRAMEWORK_STACK_SIZE,
    .dataSize = TA_DATA_SIZE,
    .props = ta_props,
    .numProps = sizeof(ta_props) / sizeof(ta_props[0]),
    .create = TA_CreateEntryPoint,
    .destroy = TA_DestroyEntryPoint,
    .openSession = TA_OpenSessionEntryPoint,
    .closeSession = TA_CloseSessionEntryPoint,
    .invokeCommand = TA_InvokeCommandEntryPoint,
};
