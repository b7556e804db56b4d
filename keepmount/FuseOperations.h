// keepmount's binding to the libfuse3 high-level interface: each callback turns a FUSE
// request into one ConstFs operation and passes its result back unchanged. The tree
// reaches the callbacks as FUSE's private data: hand it to fuse_new.
#pragma once

#define FUSE_USE_VERSION 31
#include <fuse.h>

namespace keepmount {

fuse_operations operations();

// The shall-ignore-lock rule: whether the process behind the current FUSE request was
// started as "tee-supplicant" (a full path does not count).
bool isTeeSupplicantCaller(void*);

}  // namespace keepmount
