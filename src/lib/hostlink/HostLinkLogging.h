// Library-internal: the loggers of libtethra and the entry trace of its operations.
#ifndef TETHRA_HOSTLINKLOGGING_H
#define TETHRA_HOSTLINKLOGGING_H

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "dbglog.h"

namespace hostlink {

// Looked up once when the library is loaded; the library never configures logging.
// Handed out as non-const references: log4cplus's macros copy a const Logger (an atomic
// reference count up and down on every log statement, enabled or not).
log4cplus::Logger& transportLogger();      // "HostLinkTransportLayer"
log4cplus::Logger& physicalLayerLogger();  // "HostLinkPhysicalLayer"

}  // namespace hostlink

// TRACE "Enter <name>: <detail>", logged from the caller's line and function.
#define HOSTLINK_TRACE_ENTER(logger, signature, module, detail) \
    LOG4CPLUS_TRACE(logger, "Enter " << dbglog_scopedFunction(signature, module) << ": " << detail)
#define HOSTLINK_TRACE_LEAVE(logger, signature, module, detail) \
    LOG4CPLUS_TRACE(logger, "Leave " << dbglog_scopedFunction(signature, module) << ": " << detail)

#endif
