// Lets tests, benchmarks and the tour run the real keepmount code against the stand-in
// partition tools without installing anything: the calling process moves into a private
// mount namespace in which a folder holding fw_printconst and fw_setconst is bound over
// /sbin. Children started afterwards (keepmount, and the tools it starts) inherit it; the
// rest of the machine never sees the binding, and it vanishes with the last process in it.
//
// /sbin is then that folder only. Needs root (CAP_SYS_ADMIN). Call it while the process
// still has a single thread.
#pragma once

#include <string>

namespace constpart {

// Moves the calling process into a mount namespace of its own whose mounts do not
// propagate back to the machine's. Returns an empty string on success, else what failed
// and why.
std::string enterPrivateMountNamespace();

// The same, then binds toolDir over /sbin. Returns an empty string on success, else what
// failed and why.
std::string enterConstToolsNamespace(const std::string& toolDir);

}  // namespace constpart
