// Moves the test process into a private mount namespace before any thread exists, so
// each case can bind its own partition tools over /sbin without touching the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "ConstToolsNamespace.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const std::string error = constpart::enterPrivateMountNamespace();
    if (!error.empty()) {
        std::fprintf(stderr, "FATAL: %s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
