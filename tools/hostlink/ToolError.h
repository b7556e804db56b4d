// How a hostlink command stops when it cannot go on: main prints "hostlink: " and the
// text on standard error and exits with the status.
#ifndef HOSTLINK_TOOL_TOOLERROR_H
#define HOSTLINK_TOOL_TOOLERROR_H

#include <string>

namespace hostlinktool {

constexpr int kExitFailure = 1;  // no answer, refused, device or file error
constexpr int kExitUsage = 2;    // the command line is wrong

struct ToolError {
    int status;
    std::string text;
};

[[noreturn]] inline void usageError(const std::string& text) { throw ToolError{kExitUsage, text}; }
[[noreturn]] inline void failure(const std::string& text) { throw ToolError{kExitFailure, text}; }

}  // namespace hostlinktool

#endif
