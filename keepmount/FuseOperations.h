// keepmount's binding to the libfuse3 high-level interface: each callback turns a FUSE
// request into one ConstFs operation and passes its result back unchanged. The tree
// reaches the callbacks as FUSE's private data: hand it to fuse_new.
//
// Who calls is taken from fuse_get_context() on every request. Only root and the user
// tee-supplicant runs as reach the tree; anyone else gets EACCES, whatever it calls itself.
// Only root writes "/_lock". The lock holds neither the supplicant user, nor a process
// whose executable is the tee-supplicant program, nor one started as "tee-supplicant".
#pragma once

#include <fuse.h>
#include <sys/types.h>

#include <string>

namespace keepmount {

struct Callers {
    bool hasSupplicantUser = false;
    uid_t supplicantUser = 0;
    // The tee-supplicant program, as /proc/<pid>/exe names it.
    std::string supplicantPath = "/usr/sbin/tee-supplicant";
};

// Set before serving starts.
void setCallers(const Callers& callers);

fuse_operations operations();

// The shall-ignore-lock rule for ConstFs, called with the tree lock held: it reads nothing
// of /proc itself but answers from what the current request learnt of its caller before
// it took the lock (see FuseOperations.cpp).
bool isTeeSupplicantCaller(void*);

}  // namespace keepmount
