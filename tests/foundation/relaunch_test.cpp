/*
 * Checks what relaunch_of hands over for starting the program again: the program's path, the
 * arguments and the environment, the last two filtered. Links of the program's own schemes are
 * dropped, as one may carry a token that works once, and so are the activation tokens of the
 * earlier launch. Everything else keeps its text and order.
 */
#include "shell/launch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using Texts = std::vector<std::string>;

TEST(Relaunch, KeepsTheArgumentsButTheLinksOfTheSchemes) {
    const Texts schemes{"pellwick"};
    struct Row {
        const char* what;
        Texts arguments;
        Texts kept;
    } rows[] = {
        {"none", {}, {}},
        {"a sign-in link and its one-time token", {"pellwick://auth/confirm?token=once"}, {}},
        {"other arguments, in order",
         {"--gapplication-service", "https://example.com/", "/home/user/file.txt", "not a url"},
         {"--gapplication-service", "https://example.com/", "/home/user/file.txt", "not a url"}},
        {"a link among them; its scheme in capitals is the same scheme",
         {"-v", "PELLWICK://auth/x", "pellwick:", "pellwickx://other", "-w"},
         {"-v", "pellwickx://other", "-w"}},
        {"an empty argument stays", {""}, {""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The environment is left empty, as these rows look only at the arguments.
        shell::Launch launch =
            shell::relaunch_of("/opt/pellwick/pellwick", row.arguments, {}, schemes);
        EXPECT_EQ(launch.program, "/opt/pellwick/pellwick");
        // The program's path is also argv[0], so a row that keeps nothing still expects a list of
        // one.
        Texts expected{"/opt/pellwick/pellwick"};
        expected.insert(expected.end(), row.kept.begin(), row.kept.end());
        EXPECT_EQ(launch.argv, expected);
    }
    // Without schemes of its own every argument stays.
    EXPECT_EQ(shell::relaunch_of("/p", {"pellwick://x"}, {}, {}).argv,
              (Texts{"/p", "pellwick://x"}));
}

TEST(Relaunch, KeepsTheEnvironmentButTheLaunchersActivationTokens) {
    const Texts environment{"HOME=/home/user",
                            "DESKTOP_STARTUP_ID=launcher-1",
                            "XDG_ACTIVATION_TOKEN=token-1",
                            "MY_DESKTOP_STARTUP_ID=kept",
                            "XDG_ACTIVATION_TOKEN_OLD=kept",
                            "DISPLAY=:0"};
    // Variables are matched by their whole name: MY_DESKTOP_STARTUP_ID and
    // XDG_ACTIVATION_TOKEN_OLD contain a dropped name and still stay. Of six entries, four are
    // left.
    EXPECT_EQ(shell::relaunch_of("/p", {}, environment, {"pellwick"}).environment,
              (Texts{"HOME=/home/user", "MY_DESKTOP_STARTUP_ID=kept",
                     "XDG_ACTIVATION_TOKEN_OLD=kept", "DISPLAY=:0"}));
}

} // namespace
} // namespace pellwick
