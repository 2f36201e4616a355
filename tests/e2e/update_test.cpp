// A whole update of the installed program: the folder installed at the build's version, the local
// update server offering the next version made from the same sources by scripts/package and
// signed with the build tree's dev key, the user choosing "Check for Updates…" from the menu bar
// with the keyboard, under a window manager.
#include "devsite/harness.h"
#include "installed.h"
#include "integration/environment.h"
#include "integration/harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace pellwick::e2e {
namespace {

using harness::LogEntry;
using namespace std::chrono_literals;

const std::filesystem::path DEV_UPDATE_ROOT = PELLWICK_DEV_UPDATE_ROOT;
const std::string UPDATE_PATH = "/download/mac/";

// The first menu starts "About Pellwick", "Check for Updates…": F10 opens it, the first Down
// selects its first item.
constexpr int DOWNS_TO_CHECK_FOR_UPDATES = 2;

bool user_agent_version_is(const LogEntry& e, std::string_view version) {
    return e.user_agent.ends_with(" Pellwick-Mac/" + std::string(version));
}

class InstalledUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        itest::start_window_manager();
        auto made = harness::TempDir::make("pellwick-update");
        ASSERT_TRUE(made) << made.error();
        work = std::move(*made);
        folder = work->path() / "Pellwick";
        ASSERT_TRUE(install_folder(folder));
        auto started = harness::DevSite::start(DEVSITE_PATH, 3100);
        ASSERT_TRUE(started) << started.error();
        site = std::move(*started);
    }

    // Starts the installed program and waits until it shows the site; its main window.
    std::string start_program() {
        auto started = start_installed(folder, work->path() / "program.log");
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return {};
        program = std::move(*started);
        auto apps = wait_for_apps(*site, 0);
        EXPECT_TRUE(apps) << read_text(work->path() / "program.log");
        if (apps) {
            EXPECT_TRUE(user_agent_version_is(*apps, build_settings::VERSION)) << apps->line;
        }
        auto window = wait_for_window(program->pid(), "^Pellwick$", 30s);
        EXPECT_TRUE(window);
        return window.value_or("");
    }

    bool serve(const std::filesystem::path& root) {
        auto started = start_update_server(root, work->path() / "update-server.log");
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return false;
        server = std::move(*started);
        return true;
    }

    void TearDown() override {
        // The restarted program is started by the old one, not by this test.
        if (work)
            end_processes(folder / "pellwick");
    }

    std::optional<harness::TempDir> work;
    std::filesystem::path folder;
    std::unique_ptr<harness::DevSite> site;
    std::optional<harness::Process> server;
    std::optional<harness::Process> program;
};

TEST_F(InstalledUpdate, CheckForUpdatesInstallsTheNextVersionAndRestartIntoItKeepsTheWindow) {
    ASSERT_TRUE(serve(DEV_UPDATE_ROOT));
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);

    // The user puts the window somewhere of their own first.
    ASSERT_EQ(run_command({"xdotool", "windowsize", window, "1000", "720"}), 0);
    ASSERT_EQ(run_command({"xdotool", "windowmove", window, "150", "120"}), 0);
    std::this_thread::sleep_for(1s);
    auto placed = geometry_of(window);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->width, 1000);
    EXPECT_EQ(placed->height, 720);

    ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto ready = wait_for_window(program->pid(), "^Update ready$", 120s);
    ASSERT_TRUE(ready) << read_text(work->path() / "update-server.log")
                       << read_text(work->path() / "program.log");
    // The folder now holds the offered version; the running program is still the old one.
    EXPECT_TRUE(tree_of(folder) != before);
    EXPECT_NE(read_text(work->path() / "update-server.log")
                  .find("GET " + UPDATE_PATH + "Pellwick-" + PELLWICK_DEV_UPDATE_VERSION),
              std::string::npos);

    // "Restart" is the dialog's default button.
    size_t mark = site->size();
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);

    // The new version opens the site: its user agent says so.
    auto apps = site->wait_for(
        [](const LogEntry& e) {
            return e.is_get("/apps") && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
        },
        90s, mark);
    ASSERT_TRUE(apps) << read_text(work->path() / "program.log");
    // One program: the new one, which the old one started before it ended.
    auto running = processes_running(folder / "pellwick");
    ASSERT_EQ(running.size(), 1u);

    // It restored the window where 0.2.0 left it.
    auto restarted = wait_for_window(running[0], "^Pellwick$", 30s);
    ASSERT_TRUE(restarted);
    std::optional<Geometry> now;
    EXPECT_TRUE(itest::eventually([&] {
        now = geometry_of(*restarted);
        return now && *now == *placed;
    })) << (now ? std::to_string(now->x) + "," + std::to_string(now->y) + " " +
                      std::to_string(now->width) + "x" + std::to_string(now->height)
                : "no geometry");
}

TEST_F(InstalledUpdate, APackageSignedByAnotherKeyLeavesTheFolderAsItWas) {
    // The same package, signed by a key the program does not know, offered by a manifest of its
    // own.
    auto root = work->path() / "root";
    auto offered = root / UPDATE_PATH.substr(1);
    std::filesystem::create_directories(offered);
    const std::string name = "Pellwick-" + std::string(PELLWICK_DEV_UPDATE_VERSION) + "-linux-" +
                             PELLWICK_ARCH + ".tar.gz";
    std::filesystem::copy_file(DEV_UPDATE_ROOT / UPDATE_PATH.substr(1) / name, offered / name);
    auto key = work->path() / "other.key", pub = work->path() / "other.pub";
    ASSERT_EQ(run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}), 0);
    ASSERT_EQ(run_command({"minisign", "-S", "-s", key.string(), "-m", (offered / name).string(),
                           "-t", "version:" + std::string(PELLWICK_DEV_UPDATE_VERSION)}),
              0);
    auto manifest =
        output_of({PELLWICK_RELEASE_PATH, "manifest", "--version", PELLWICK_DEV_UPDATE_VERSION,
                   "--url", "https://localhost:3443" + UPDATE_PATH + name, "--signature",
                   (offered / (name + ".minisig")).string()});
    ASSERT_TRUE(manifest);
    {
        std::ofstream out(offered / "latest.json");
        out << *manifest;
    }
    ASSERT_TRUE(serve(root));

    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto failed = wait_for_window(program->pid(), "^Couldn.+t update Pellwick$", 120s);
    ASSERT_TRUE(failed) << read_text(work->path() / "update-server.log");
    // The server was reached: it was the signature that stopped the update.
    EXPECT_NE(
        read_text(work->path() / "update-server.log").find("GET " + UPDATE_PATH + "latest.json"),
        std::string::npos);
    EXPECT_TRUE(tree_of(folder) == before);
    EXPECT_TRUE(windows_named(program->pid(), "^Update ready$").empty());
    // The dialog says what every failure says; standard error says which step failed on what.
    const std::string logged = read_text(work->path() / "program.log");
    EXPECT_NE(logged.find("Pellwick: update failed while installing " +
                          std::string(PELLWICK_DEV_UPDATE_VERSION) +
                          " from https://localhost:3443" + UPDATE_PATH + name +
                          ": the signature was made with another key\n"),
              std::string::npos)
        << logged;
}

} // namespace
} // namespace pellwick::e2e
