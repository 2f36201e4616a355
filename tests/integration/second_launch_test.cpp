// Links handed to a second launch of the program reach the running one as they would have reached
// a first launch, whatever their bytes.
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

// Starts the program again with `arguments`; returns its exit status and what it printed.
std::pair<int, std::string> launch_again(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE)};
    for (auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    gchar* printed = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      &printed, &status, nullptr))
        return {-1, ""};
    std::string text = printed ? printed : "";
    g_free(printed);
    return {g_spawn_check_wait_status(status, nullptr) ? 0 : 1, text};
}

TEST(SecondLaunch, ALinkWithBytesThatAreNotUtf8IsReadAsTheFirstLaunchReadsIt) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.routes().Get("/auth/confirm", html("<!DOCTYPE html><title>Confirm</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        const std::string token = "0123456789abcdefghij";
        // "next" ends in two bytes that are no UTF-8: the URL parser reads them as U+FFFD.
        auto [code, printed] =
            launch_again({"pellwick://auth/confirm?token=" + token + "&next=/apps/\xff\xfe"});
        EXPECT_EQ(code, 0);
        EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
        EXPECT_TRUE(program.showing(SITE + "/auth/confirm?token=" + token +
                                    "&next=%2Fapps%2F%EF%BF%BD%EF%BF%BD"));
    });
}

} // namespace
} // namespace pellwick::itest
