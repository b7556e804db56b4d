/*
 * Texts certta writes to the secure log that stay byte for byte as they are: people and
 * scripts reading a device's log search for them. The make-cert trace names
 * loadUniqueHwId, the function that makes the device certificate (the name is older than
 * what the function does, and stays with the trace).
 */
#ifndef CERTTA_KEPT_TEXTS_H
#define CERTTA_KEPT_TEXTS_H

/* The TEE's device identifier could not be read: the property name and the result. */
#define CERTTA_TRACE_DEVICE_ID_FAILED                                                              \
    "loadUniqueHwId: TEE_GetPropertyAsUUID failed. property=%s, ret=%#x:\n"

#endif /* CERTTA_KEPT_TEXTS_H */
