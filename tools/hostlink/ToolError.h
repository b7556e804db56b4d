// How a hostlink command stops when it cannot go on: the command line skeleton prints
// "hostlink: " and the text on standard error and exits with the status of its kind.
#ifndef HOSTLINK_TOOL_TOOLERROR_H
#define HOSTLINK_TOOL_TOOLERROR_H

#include <string>

#include "ToolMain.h"

namespace hostlinktool {

// The command line is wrong.
[[noreturn]] inline void usageError(const std::string& text) { throw toolcli::UsageError{text}; }
// No answer, refused, a device or file error.
[[noreturn]] inline void failure(const std::string& text) { throw toolcli::Failure{text}; }

}  // namespace hostlinktool

#endif
