// Links handed to a second launch of the program reach the running one as they would have reached
// a first launch, whatever their bytes.
#include "environment.h"
#include "harness.h"
#include "shell/gtk/main_thread.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// A launch with `environment` in place of this process's (null: the same), started without
// waiting for it; its standard error to `errors` unless that is null.
GPid launch_with(gchar** environment, gint* errors) {
    gchar* argv[] = {const_cast<gchar*>(PELLWICK_EXECUTABLE), nullptr};
    GPid pid = 0;
    if (!g_spawn_async_with_pipes(nullptr, argv, environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, nullptr, nullptr, errors, nullptr))
        return 0;
    return pid;
}

std::string read_all(gint fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    close(fd);
    return text;
}

TEST(SecondLaunch, AStuckInstanceIsGivenUpOnSoonWithAMessage) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        // The running instance's main loop stops answering (a long synchronous job, say).
        std::atomic<bool> released = false;
        ASSERT_TRUE(gtk::post([&] {
            for (int i = 0; i < 600 && !released; ++i)
                std::this_thread::sleep_for(50ms);
        }));

        // Without a display: the reason on standard error, and the start's failure status, in a
        // few seconds rather than GLib's 25.
        gchar** headless = g_environ_unsetenv(g_get_environ(), "DISPLAY");
        gint errors = -1;
        auto started = std::chrono::steady_clock::now();
        GPid pid = launch_with(headless, &errors);
        g_strfreev(headless);
        ASSERT_NE(pid, 0);
        std::string printed = read_all(errors);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        EXPECT_NE(printed.find("Pellwick could not start: Pellwick is already running but does "
                               "not answer."),
                  std::string::npos)
            << printed;

        // With one, a dialog says so too.
        if (!on_wayland()) {
            pid = launch_with(nullptr, nullptr);
            ASSERT_NE(pid, 0);
            gchar* argv[] = {const_cast<gchar*>("timeout"),
                             const_cast<gchar*>("20"),
                             const_cast<gchar*>("xdotool"),
                             const_cast<gchar*>("search"),
                             const_cast<gchar*>("--sync"),
                             const_cast<gchar*>("--name"),
                             const_cast<gchar*>("^Pellwick could not start$"),
                             nullptr};
            gint found = -1;
            EXPECT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                     nullptr, nullptr, &found, nullptr) &&
                        g_spawn_check_wait_status(found, nullptr));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        released = true;
    });
}

} // namespace
} // namespace pellwick::itest
