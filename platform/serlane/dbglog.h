// Serial device library stand-in: the name used in entry/leave traces.
#ifndef SERLANE_DBGLOG_H
#define SERLANE_DBGLOG_H

#include <string>

// A short readable name for a function in a trace line: the qualified function name taken
// from its signature text (return type and parameters dropped), prefixed with the module,
// e.g. ("virtual bool DummyPhysicalLayer::init()", "HostLinkPhysicalLayer")
//   -> "[HostLinkPhysicalLayer] DummyPhysicalLayer::init".
std::string dbglog_scopedFunction(const std::string& signature, const std::string& module);

#endif
