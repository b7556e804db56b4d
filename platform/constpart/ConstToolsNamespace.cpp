#include "ConstToolsNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace constpart {

std::string enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const int error = errno;
        return std::string("cannot make a mount namespace: ") + std::strerror(error) +
               (error == EPERM ? " (this needs root, CAP_SYS_ADMIN)" : "");
    }
    // Keep our mounts (bindings, FUSE mounts made later) out of the parent namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        // Where "/" is not a mount point (a chroot, some containers) its mount cannot be
        // named, so it cannot be made private, and a mount made here would show up in the
        // parent namespace too. Stop rather than risk that.
        if (error == EINVAL)
            return "cannot keep mounts private: / is not a mount point here (a chroot or a "
                   "container?); make it one, for example by binding the root folder onto "
                   "itself before entering it (mount --bind DIR DIR)";
        return std::string("cannot make / private: ") + std::strerror(error);
    }
    return {};
}

std::string enterConstToolsNamespace(const std::string& toolDir) {
    std::string error = enterPrivateMountNamespace();
    if (!error.empty()) return error;
    if (::mount(toolDir.c_str(), "/sbin", nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind " + toolDir + " over /sbin: " + std::strerror(errno);
    return {};
}

}  // namespace constpart
