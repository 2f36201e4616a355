// The integration tests' entry: the private environment first, then the tests.
#include "environment.h"
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // A user other than root gets a user namespace in which it is root. It must be made before the
    // process has threads, and WebKit's allocator starts one as the library loads: so the test
    // runs again under unshare(1).
    if (geteuid() != 0 && !std::getenv("PELLWICK_ITEST_USER_NAMESPACE")) {
        setenv("PELLWICK_ITEST_USER_NAMESPACE", "1", 1);
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--user"),
                                const_cast<char*>("--map-root-user"), const_cast<char*>("--")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("unshare");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (test discovery at build time) needs no display.
    if (!::testing::GTEST_FLAG(list_tests)) {
        pellwick::itest::setup_environment();
        pellwick::itest::install_url_handlers();
    }
    return RUN_ALL_TESTS();
}
