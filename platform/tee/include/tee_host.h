/* Host-only settings and inspection of the host TEE.  Nothing here exists on a device.
 *
 * Environment (read at each use, so tests may change it between sessions):
 *   TEE_HOST_TA_DIR       folder holding the TAs as <uuid>.ta
 *                         (default: the ta/ folder of the build tree)
 *   TEE_HOST_STORAGE_DIR  root of the persistent storage, one folder per TA UUID
 *                         (default: $XDG_DATA_HOME/tethra-tee, else
 *                         $HOME/.local/share/tethra-tee)
 *   TEE_HOST_DEVICE_ID    the UUID returned for "gpd.tee.deviceID"; unset: derived from
 *                         /etc/machine-id; set to anything that is not a UUID (for
 *                         example empty): the property is absent. */
#ifndef TEE_HOST_H
#define TEE_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <tee_client_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts since the process started, for tests: TA panics, and resources a TA instance
 * still held when it ended without panicking (heap blocks, objects, operations,
 * sessions). */
uint64_t teehost_panic_count(void);
uint64_t teehost_leak_count(void);

/* Reads a public attribute (modulus, public exponent) of a TA's stored object, as the
 * stored bytes.  *size is the capacity on entry and the length on return. */
TEEC_Result teehost_read_public_attribute(const TEEC_UUID *ta, const void *objectID,
                                          size_t objectIDLen, uint32_t attributeID, void *buffer,
                                          size_t *size);

/* Reads the usage flags (TEE_USAGE_*) of a TA's stored object. */
TEEC_Result teehost_read_object_usage(const TEEC_UUID *ta, const void *objectID, size_t objectIDLen,
                                      uint32_t *usage);

/* For tests of what a TA does when its client's memory changes under it: runs
 * hook(context) each time a TA calls the Internal API function named (for example
 * "TEE_CipherInit", "TEE_DigestDoFinal", "TEE_InvokeTACommand"), on the TA's thread, as
 * the call starts. One hook per name; a null hook removes it. */
typedef void (*teehost_api_hook)(void *context);
void teehost_set_api_hook(const char *function, teehost_api_hook hook, void *context);
void teehost_clear_api_hooks(void);

/* For messages: the file the host TEE loads for a TA (<TA folder>/<uuid>.ta) and the root
 * of its storage, as the environment says now.  Written NUL-terminated into buffer,
 * truncated to size; the result is the whole text's length. */
size_t teehost_ta_path(const TEEC_UUID *ta, char *buffer, size_t size);
size_t teehost_storage_root(char *buffer, size_t size);

/* A loaded TA's header, as its user_ta_header_defines.h set it. */
typedef struct {
    uint32_t flags;
    uint32_t stackSize; /* header stack size: TA stack plus the framework's */
    uint32_t dataSize;
} teehost_ta_info;

TEEC_Result teehost_ta_header(const TEEC_UUID *ta, teehost_ta_info *info);

/* Looks up a TA property (gpd.ta.*) as text: "true"/"false", decimal or the string. */
TEEC_Result teehost_ta_property(const TEEC_UUID *ta, const char *name, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TEE_HOST_H */
