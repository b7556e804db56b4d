// The end-to-end tests run in a private mount namespace where the build's stand-in
// partition tools are bound over /sbin, so the shipped keepmount finds them where a device
// has them. The namespace also keeps every FUSE mount of the tests out of the machine's
// view. This process adopts the daemons that detach (child subreaper) so it can reap them.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdio>

#include "ConstToolsNamespace.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const std::string error = constpart::enterConstToolsNamespace(CONSTPART_TOOL_DIR);
    if (!error.empty()) {
        std::fprintf(stderr, "FATAL: %s\n", error.c_str());
        return 1;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "FATAL: /dev/fuse is not usable; the end-to-end tests need it\n");
        return 1;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return RUN_ALL_TESTS();
}
