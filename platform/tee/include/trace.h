/* Trace messages of trusted applications, with the TA dev kit's names: EMSG for errors,
 * IMSG for information, DMSG for debugging, FMSG for the flow of calls.
 *
 * The host TEE writes each message as one line on standard error:
 *   "<level>/TA <ta uuid> <function>:<line> <message>"
 * (level E, I, D or F; a line break is added unless the message ends with one).
 * TEE_HOST_TRACE_LEVEL (1 errors, 2 information, 3 debugging, 4 flow; default 2) says
 * which are written. */
#ifndef TRACE_H
#define TRACE_H

#include <stdbool.h>

#define TRACE_ERROR 1
#define TRACE_INFO 2
#define TRACE_DEBUG 3
#define TRACE_FLOW 4

#ifdef __cplusplus
extern "C" {
#endif

/* level_ok: the caller has already decided the message is wanted at this level. */
void trace_printf(const char *function, int line, int level, bool level_ok, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#define EMSG(...) trace_printf(__func__, __LINE__, TRACE_ERROR, true, __VA_ARGS__)
#define IMSG(...) trace_printf(__func__, __LINE__, TRACE_INFO, true, __VA_ARGS__)
#define DMSG(...) trace_printf(__func__, __LINE__, TRACE_DEBUG, true, __VA_ARGS__)
#define FMSG(...) trace_printf(__func__, __LINE__, TRACE_FLOW, true, __VA_ARGS__)

#endif /* TRACE_H */
