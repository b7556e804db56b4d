// Moves the test process into a private mount namespace before any thread exists, so
// each case can bind its own partition tools over /sbin without touching the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr,
                     "FATAL: cannot make a private mount namespace (%s); these tests need "
                     "root (CAP_SYS_ADMIN)\n",
                     std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
