/*
 * Holds the library's two loggers, looked up by name once at static initialisation and handed out
 * by reference.
 */
#include "HostLinkLogging.h"

namespace {

log4cplus::Logger s_transportLogger = log4cplus::Logger::getInstance("HostLinkTransportLayer");
log4cplus::Logger s_physicalLayerLogger = log4cplus::Logger::getInstance("HostLinkPhysicalLayer");

}  // namespace

namespace hostlink {

log4cplus::Logger& transportLogger() { return s_transportLogger; }
log4cplus::Logger& physicalLayerLogger() { return s_physicalLayerLogger; }

}  // namespace hostlink
