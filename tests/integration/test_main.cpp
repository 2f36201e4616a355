// The integration tests' entry: the private environment first, then the tests.
#include "environment.h"
#include "harness.h"

#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (test discovery at build time) needs no display.
    if (!::testing::GTEST_FLAG(list_tests)) {
        pellwick::itest::setup_environment();
        pellwick::itest::install_url_handlers();
    }
    return RUN_ALL_TESTS();
}
