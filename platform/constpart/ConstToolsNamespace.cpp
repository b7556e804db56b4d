#include "ConstToolsNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace constpart {

std::string enterConstToolsNamespace(const std::string& toolDir) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Keep our mounts (the binding, FUSE mounts made later) out of the parent namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    if (::mount(toolDir.c_str(), "/sbin", nullptr, MS_BIND, nullptr) != 0)
        return "binding " + toolDir + " over /sbin: " + std::strerror(errno);
    return {};
}

}  // namespace constpart
