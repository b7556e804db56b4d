// keepmount starts the partition tools with posix_spawn and reports a tool it cannot run
// as "... execl failed". Under qemu-user (the tests of a cross build) the emulator runs
// posix_spawn's vfork as a plain fork, so a failed exec shows only as the child's exit
// status 127: asSeenHere gives the line keepmount prints there.
#pragma once

#include <string>

#include "TestSupport.h"

inline std::string asSeenHere(const std::string& expected, const std::string& tool) {
    const std::string failedExec = "execl failed\n";
    const size_t at = expected.find(failedExec);
    if (!testsupport::underEmulation() || at == std::string::npos) return expected;
    return expected.substr(0, at) + tool + " exited with status 127\n" +
           expected.substr(at + failedExec.size());
}
