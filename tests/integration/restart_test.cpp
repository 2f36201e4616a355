// The shell's restart, in a program of its own on the test's display and session bus.
#include "environment.h"
#include "harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pellwick::itest {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string word(const std::string& line, size_t index) {
    std::istringstream in(line);
    std::string w;
    for (size_t i = 0; i <= index; ++i)
        in >> w;
    return w;
}

TEST(Restart, TheLoopCleansUpAndTheProgramStartsAgainWithItsArgumentsButNotItsLinks) {
    // From another thread (as the dialog's answer comes), and from the loop's own thread.
    for (std::string from : {"--from-a-thread", "--on-main"}) {
        SCOPED_TRACE(from);
        auto log = home_dir() / ("restart" + from + ".log");
        // A sign-in link the launch was for carries a one-time token: it is not passed on.
        const std::string link = "pellwick://auth/confirm?token=Onetime_0123456789-abcdef";
        std::vector<std::string> arguments{PELLWICK_RESTART_PROBE, log.string(), from, link,
                                           "two words"};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t first = 0;
        ASSERT_EQ(posix_spawn(&first, argv[0], nullptr, nullptr, argv.data(), environ), 0);

        // The first process ends by itself once it has started the second.
        int status = -1;
        EXPECT_TRUE(eventually([&] { return waitpid(first, &status, WNOHANG) == first; }, 30s));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(eventually([&] { return lines_of(log).size() >= 4; }, 30s));

        auto lines = lines_of(log);
        ASSERT_EQ(lines.size(), 4u);
        const std::string pid1 = std::to_string(first);
        const std::string args = " [" + log.string() + "] [" + from + "] [two words]";
        EXPECT_EQ(lines[0], "ready " + pid1 + " [" + log.string() + "] [" + from + "] [" + link +
                                "] [two words]");
        // The clean-up ran before the new instance started, and the new one took the bus name
        // (a second instance that finds it taken hands over and never becomes ready).
        EXPECT_EQ(lines[1], "exit " + pid1);
        const std::string pid2 = word(lines[2], 1);
        EXPECT_NE(pid2, pid1);
        EXPECT_EQ(lines[2], "ready " + pid2 + args);
        EXPECT_EQ(lines[3], "exit " + pid2);
    }
}

} // namespace
} // namespace pellwick::itest
