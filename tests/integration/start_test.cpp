// Starting the program's executable where there is no display to open a window on, or while the
// running instance does not answer, with the private session bus of the tests.
#include "environment.h"
#include "harness.h"
#include "shell/gtk/main_thread.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The tests start the executable as a child process and judge it from outside, by its raw wait
// status, its standard error, or a window it opens. The first runs it alone. The other two keep a
// Program alive, and launch a second process from inside program.run, so that the second start
// meets a running instance. Each site gets its routes before start(), and the instance exists
// before anything is launched beside it.
extern char** environ;

namespace pellwick::itest {
namespace {

struct Outcome {
    // With glibc's macros -1 reads as neither exited nor signalled, so a launch that failed cannot
    // pass for an exit with status 0 or for an abort.
    int wait_status = -1;
    std::string standard_error;
};

// GLib calls this in the child between fork and exec. The limit therefore survives into the
// launched program, whose abort is expected here, and leaves the test process's own limit alone.
void no_core_dump(gpointer) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// The program started with this process's environment, DISPLAY replaced (nullopt: removed).
Outcome launch(std::optional<std::string> display, const std::vector<std::string>& arguments = {}) {
    // These strings own the bytes that envp points into. DISPLAY must be appended before envp is
    // filled, because a later push_back could move the strings and leave the pointers dangling.
    std::vector<std::string> environment;
    // The eight characters compared include the equals sign, so only DISPLAY itself is dropped;
    // WAYLAND_DISPLAY, for one, is passed on.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0)
            environment.emplace_back(*entry);
    if (display)
        environment.push_back("DISPLAY=" + *display);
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
    // This blocks until the child has ended and collects its standard error meanwhile. If the
    // start fails, err stays null and the result carries an empty text.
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
        // The reason must begin a line, and "display" is looked for from there on, so that a
        // library's earlier warning about the display cannot satisfy the check.
        auto at = outcome.standard_error.find(message);
        ASSERT_NE(at, std::string::npos) << outcome.standard_error;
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
        // A second program started beside it, both under a sanitizer on a loaded machine, takes
        // its time; the link's page still comes.
        EXPECT_TRUE(program.showing("http://localhost:3100/auth/confirm?token=" + token, 60s))
            << "showing " << program.url() << "; the site was asked for " << [&] {
                   std::string paths;
                   for (const auto& request : site.requests())
                       paths += request.path + " ";
                   return paths;
               }();
    });
}

TEST(Start, AStuckInstanceIsGivenUpOnSoonWithAMessage) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing("http://localhost:3100/apps"));
        // The running instance's main loop stops answering (a long synchronous job, say).
        std::atomic<bool> released = false;
        // The posted loop holds the main loop for at most 600 times 50 ms, about 30 s, while this
        // lambda goes on launching. Setting released ends it within one sleep.
        ASSERT_TRUE(gtk::post([&] {
            for (int i = 0; i < 600 && !released; ++i)
                std::this_thread::sleep_for(50ms);
        }));

        // Without a display: the reason on standard error, and the start's failure status, in a
        // few seconds rather than GLib's 25.
        auto started = std::chrono::steady_clock::now();
        Outcome outcome = launch(std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGABRT)
            << "wait status " << outcome.wait_status;
        EXPECT_NE(outcome.standard_error.find(
                      "Pellwick could not start: Pellwick is already running but does not answer."),
                  std::string::npos)
            << outcome.standard_error;

        // With one, a dialog says so too.
        if (!on_wayland()) {
            gchar* argv[] = {const_cast<gchar*>(PELLWICK_EXECUTABLE), nullptr};
            // This start is asynchronous because the dialog keeps the process open.
            // DO_NOT_REAP_CHILD leaves the pid to the waitpid below, and the null environment
            // passes on this process's DISPLAY.
            GPid pid = 0;
            ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                      no_core_dump, nullptr, &pid, nullptr));
            // With --sync, xdotool waits until a window with exactly this title exists. timeout
            // ends the wait after 20 s with a non-zero status, which g_spawn_check_wait_status
            // turns into a failure.
            gchar* search[] = {const_cast<gchar*>("timeout"),
                               const_cast<gchar*>("20"),
                               const_cast<gchar*>("xdotool"),
                               const_cast<gchar*>("search"),
                               const_cast<gchar*>("--sync"),
                               const_cast<gchar*>("--name"),
                               const_cast<gchar*>("^Pellwick could not start$"),
                               nullptr};
            gint found = -1;
            EXPECT_TRUE(g_spawn_sync(nullptr, search, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                     nullptr, nullptr, nullptr, &found, nullptr) &&
                        g_spawn_check_wait_status(found, nullptr));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        released = true;
    });
}

} // namespace
} // namespace pellwick::itest
