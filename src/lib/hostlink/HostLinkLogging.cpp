#include "HostLinkLogging.h"

namespace {

const log4cplus::Logger s_transportLogger =
    log4cplus::Logger::getInstance("HostLinkTransportLayer");
const log4cplus::Logger s_physicalLayerLogger =
    log4cplus::Logger::getInstance("HostLinkPhysicalLayer");

}  // namespace

namespace hostlink {

const log4cplus::Logger& transportLogger() { return s_transportLogger; }
const log4cplus::Logger& physicalLayerLogger() { return s_physicalLayerLogger; }

}  // namespace hostlink
