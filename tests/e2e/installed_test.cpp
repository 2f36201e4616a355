// The installed program: a folder laid out by `cmake --install`, run as its own process the way
// the desktop starts it, on the integration tests' private display, bus and network, against the
// devsite on the development origin.
#include "devsite/harness.h"
#include "installed.h"
#include "integration/environment.h"
#include "integration/harness.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

namespace pellwick::e2e {
namespace {

using harness::LogEntry;
using namespace std::chrono_literals;

TEST(InstalledProgram, DesktopFilesLinkedForTheUserLetTheDesktopOpenItsLinks) {
    auto work = harness::TempDir::make("pellwick-installed");
    ASSERT_TRUE(work) << work.error();
    // Quoting in the desktop entry's command must survive a path like this one.
    auto folder = work->path() / "Apps \"q\" $1" / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    ASSERT_EQ(run_command({(folder / "install-desktop-files").string()}), 0);

    // The desktop reads the entry back to the installed program.
    auto entry = std::filesystem::path(g_get_user_data_dir()) / "applications" /
                 (std::string(APP_ID) + ".desktop");
    ASSERT_EQ(run_command({"desktop-file-validate", entry.string()}), 0);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info);
    std::string command = g_app_info_get_commandline(G_APP_INFO(info));
    g_object_unref(info);
    ASSERT_TRUE(command.ends_with(" %u")) << command;
    gchar** argv = nullptr;
    ASSERT_TRUE(
        g_shell_parse_argv(command.substr(0, command.size() - 3).c_str(), nullptr, &argv, nullptr));
    EXPECT_EQ(std::string(argv[0]), (folder / "pellwick").string());
    EXPECT_EQ(argv[1], nullptr);
    g_strfreev(argv);

    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    auto program = start_installed(folder, work->path() / "program.log");
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(work->path() / "program.log");

    // Another application opens a sign-in link: the desktop finds the handler of the scheme
    // through the linked entry, whose launch hands the link to the running program.
    const std::string token = "Abcdefghij_0123456789-xyz";
    size_t from = (*site)->size();
    ASSERT_EQ(run_command({"gio", "open", "pellwick://auth/confirm?token=" + token}), 0);
    auto confirmed = (*site)->wait_for(
        [&](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Request && e.target == "/auth/confirm?token=" + token;
        },
        30s, from);
    EXPECT_TRUE(confirmed) << read_text(work->path() / "program.log");
    // One program: the launched instance handed the link over and ended (its exit may lag the
    // hand-over, under a sanitizer by its leak check).
    EXPECT_FALSE(program->poll());
    EXPECT_TRUE(itest::eventually([&] { return count_processes(folder / "pellwick") == 1; }))
        << count_processes(folder / "pellwick") << " programs";
}

} // namespace
} // namespace pellwick::e2e
