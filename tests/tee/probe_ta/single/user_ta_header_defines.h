/*
 * Configures the single-instance probe build: its UUID, instance flag, stack and data budget.
 */
#ifndef USER_TA_HEADER_DEFINES_H
#define USER_TA_HEADER_DEFINES_H
#include "../probe_ta.h"
#define TA_UUID PROBE_SINGLE_TA_UUID
#define TA_FLAGS (TA_FLAG_SINGLE_INSTANCE)
#define TA_STACK_SIZE (2 * 1024)
#define TA_DATA_SIZE (16 * 1024)
#endif
