// Starting the program's executable where there is no display to open a window on, with the
// private session bus of the tests.
#include "harness.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the built executable as a child process and judges it from outside, by its wait status and
// its standard error. The launcher builds the child's environment and arguments, blocks until the
// child has ended and hands both results back in one value. One test expects an abort with a
// readable message. The other keeps a program running in the test process and expects the child,
// which has no display, to pass its link to that program and exit with 0.
extern char** environ;

namespace pellwick::itest {
namespace {

struct Outcome {
    int wait_status = -1;
    std::string standard_error;
};

void no_core_dump(gpointer) {
    // GLib calls this in the child between fork and exec, so the limit of 0 leaves the test
    // process alone. The expected abort then writes no core file.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// The program started with this process's environment, DISPLAY replaced (nullopt: removed).
Outcome launch(std::optional<std::string> display, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0)
            environment.emplace_back(*entry);
    if (display)
        environment.push_back("DISPLAY=" + *display);
    // From here on the vectors hold bare pointers into the strings of `environment`. It must be
    // complete by now, because a later push_back could move the strings and leave the pointers
    // dangling.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE)};
    for (auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Outcome outcome;
    gchar* err = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_STDOUT_TO_DEV_NULL, no_core_dump,
                      nullptr, nullptr, &err, &outcome.wait_status, nullptr))
        ADD_FAILURE() << "cannot start " << PELLWICK_EXECUTABLE;
    outcome.standard_error = err ? err : "";
    g_free(err);
    return outcome;
}

TEST(Start, WithoutADisplayTheProgramSaysWhyAndAborts) {
    const std::optional<std::string> displays[] = {std::nullopt, ":4242"};
    for (const auto& display : displays) {
        SCOPED_TRACE(display.value_or("no DISPLAY"));
        Outcome outcome = launch(display);
        EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGABRT)
            << "wait status " << outcome.wait_status;
        const std::string message = "Pellwick could not start: ";
        auto at = outcome.standard_error.find(message);
        ASSERT_NE(at, std::string::npos) << outcome.standard_error;
        // Other output may come before the message, but the message has to begin a line of its
        // own.
        EXPECT_TRUE(at == 0 || outcome.standard_error[at - 1] == '\n') << outcome.standard_error;
        EXPECT_NE(outcome.standard_error.find("display", at), std::string::npos)
            << outcome.standard_error;
    }
}

TEST(Start, ASecondLaunchWithoutADisplayStillHandsItsLinkOver) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/auth/confirm", html("<!DOCTYPE html><title>confirm</title>"));
    site.start();
    Program program;
    program.run([&] {
        const std::string token = "0123456789abcdefghij";
        Outcome outcome = launch(std::nullopt, {"pellwick://auth/confirm?token=" + token});
        EXPECT_TRUE(WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) == 0)
            << outcome.standard_error;
        EXPECT_TRUE(program.showing("http://localhost:3100/auth/confirm?token=" + token));
    });
}

} // namespace
} // namespace pellwick::itest
