// A release that installs but does not start is undone: the installed program at the build's
// version, the local update server offering a stand-in release whose executable exits at once or
// hangs, the user choosing "Check for Updates…" and "Restart". And a good release: the user comes
// back to the page they had open, and the folder kept for the undo goes.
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
namespace fs = std::filesystem;

const fs::path DEV_UPDATE_ROOT = PELLWICK_DEV_UPDATE_ROOT;
const std::string UPDATE_PATH = "download/mac";
constexpr int DOWNS_TO_CHECK_FOR_UPDATES = 2;

std::string package_name(const std::string& version) {
    return "Pellwick-" + version + "-linux-" + PELLWICK_ARCH + ".tar.gz";
}

bool user_agent_version_is(const LogEntry& e, std::string_view version) {
    return e.user_agent.ends_with(" Pellwick-Mac/" + std::string(version));
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class Rollback : public ::testing::Test {
protected:
    void SetUp() override {
        itest::start_window_manager();
        auto made = harness::TempDir::make("pellwick-rollback");
        ASSERT_TRUE(made) << made.error();
        work = std::move(*made);
        folder = work->path() / "Pellwick";
        kept = work->path() / "Pellwick (previous version)";
        root = work->path() / "root";
        ASSERT_TRUE(install_folder(folder));
        fs::create_directories(root / UPDATE_PATH);
        auto started = harness::DevSite::start(DEVSITE_PATH, 3100);
        ASSERT_TRUE(started) << started.error();
        site = std::move(*started);
        auto server_started = start_update_server(root, work->path() / "update-server.log");
        ASSERT_TRUE(server_started) << server_started.error();
        server = std::move(*server_started);
    }

    void TearDown() override {
        if (work)
            end_processes(folder / "pellwick");
    }

    // Offers `package` (already in the served folder) as `version`, signed with the dev key.
    void offer(const std::string& version) {
        const fs::path package = root / UPDATE_PATH / package_name(version);
        ASSERT_EQ(run_command({"minisign", "-S", "-s", PELLWICK_DEV_UPDATE_SECRET_KEY, "-m",
                               package.string(), "-t", "version:" + version}),
                  0);
        auto manifest =
            output_of({PELLWICK_RELEASE_PATH, "manifest", "--version", version, "--url",
                       "https://localhost:3443/" + UPDATE_PATH + "/" + package_name(version),
                       "--signature", package.string() + ".minisig"});
        ASSERT_TRUE(manifest);
        std::ofstream(root / UPDATE_PATH / "latest.json") << *manifest;
    }

    // A stand-in release: the installed folder with an executable that runs `body` instead.
    void offer_stand_in(const std::string& version, const std::string& body) {
        const fs::path stage = work->path() / ("stage-" + version);
        ASSERT_TRUE(install_folder(stage / "Pellwick"));
        {
            std::ofstream script(stage / "Pellwick" / "pellwick", std::ios::trunc);
            script << "#!/bin/sh\n"
                   << "if [ \"$1\" = --self-check ]; then echo \"version " << version
                   << "\"; exit 0; fi\n"
                   << body << "\n";
        }
        fs::permissions(stage / "Pellwick" / "pellwick", fs::perms(0755));
        ASSERT_EQ(run_command({"tar", "-czf", (root / UPDATE_PATH / package_name(version)).string(),
                               "-C", stage.string(), "Pellwick"}),
                  0);
        offer(version);
    }

    // The good release built from these sources, offered as `version`.
    void offer_good(const std::string& version) {
        fs::copy_file(DEV_UPDATE_ROOT / UPDATE_PATH / package_name(PELLWICK_DEV_UPDATE_VERSION),
                      root / UPDATE_PATH / package_name(version),
                      fs::copy_options::overwrite_existing);
        offer(version);
    }

    // The site's first page is awaited unless the program is started for a link.
    std::string start_program(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), (folder / "pellwick").string());
        auto started = harness::Process::spawn({.argv = arguments, .output = log()});
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return {};
        program = std::move(*started);
        if (arguments.size() == 1) {
            EXPECT_TRUE(wait_for_apps(*site, 0)) << read_text(log());
        }
        auto window = wait_for_window(program->pid(), "^Pellwick$", 30s);
        EXPECT_TRUE(window);
        return window.value_or("");
    }

    // Checks from the menu of `window` until "Update ready" shows, and chooses "Restart".
    void update_and_restart(const std::string& window, pid_t pid) {
        ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
        auto ready = wait_for_window(pid, "^Update ready$", 120s);
        ASSERT_TRUE(ready) << read_text(work->path() / "update-server.log") << read_text(log());
        ASSERT_TRUE(fs::is_directory(kept)) << "the replaced folder is kept until the new starts";
        ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    }

    // After "Restart" into `version`, which does not start: the program that runs again is the
    // one it replaced, from the installed path, and says so. Its pid.
    pid_t expect_rolled_back(const std::string& version,
                             const std::map<std::string, std::string>& tree, size_t mark) {
        std::optional<int> ended;
        EXPECT_TRUE(itest::eventually([&] { return (ended = program->poll()).has_value(); }, 90s));
        std::vector<pid_t> running;
        EXPECT_TRUE(itest::eventually(
            [&] { return (running = processes_running(folder / "pellwick")).size() == 1; }, 30s));
        if (running.size() != 1)
            return -1;
        auto failed = wait_for_window(running[0], "^Couldn.+t update Pellwick$", 60s);
        EXPECT_TRUE(failed) << read_text(log());
        EXPECT_TRUE(tree_of(folder) == tree);
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_TRUE(site->wait_for(
            [](const LogEntry& e) {
                return e.is_get("/apps") && user_agent_version_is(e, build_settings::VERSION);
            },
            30s, mark));
        EXPECT_NE(read_text(log()).find("the update to " + version + " was undone"),
                  std::string::npos)
            << read_text(log());
        if (failed) {
            EXPECT_EQ(run_command({"xdotool", "windowactivate", "--sync", *failed}), 0);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
            EXPECT_TRUE(itest::eventually(
                [&] { return windows_named(running[0], "^Couldn.+t update Pellwick$").empty(); }));
        }
        return running[0];
    }

    fs::path log() const { return work->path() / "program.log"; }
    std::string server_log() const { return read_text(work->path() / "update-server.log"); }

    std::optional<harness::TempDir> work;
    fs::path folder, kept, root;
    std::unique_ptr<harness::DevSite> site;
    std::optional<harness::Process> server;
    std::optional<harness::Process> program;
};

TEST_F(Rollback, AReleaseThatExitsAtOnceIsUndoneNeverOfferedAgainAndAHigherOneIsInstalled) {
    offer_stand_in("0.2.1", "exit 1");
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    size_t mark = site->size();
    update_and_restart(window, program->pid());
    pid_t again = expect_rolled_back("0.2.1", before, mark);
    ASSERT_GT(again, 0);

    // The next check does not install it again, and says so.
    auto main = wait_for_window(again, "^Pellwick$", 30s);
    ASSERT_TRUE(main);
    ASSERT_TRUE(choose_from_first_menu(*main, DOWNS_TO_CHECK_FOR_UPDATES));
    EXPECT_TRUE(wait_for_window(again, "^Couldn.+t update Pellwick$", 60s));
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/latest.json"), 2u);
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/" + package_name("0.2.1")), 1u);
    EXPECT_TRUE(windows_named(again, "^Update ready$").empty());
    if (auto failed = wait_for_window(again, "^Couldn.+t update Pellwick$", 1s)) {
        ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *failed}), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    }

    // A higher release that starts is installed and stays.
    offer_good("0.2.2");
    mark = site->size();
    ASSERT_TRUE(choose_from_first_menu(*main, DOWNS_TO_CHECK_FOR_UPDATES));
    auto ready = wait_for_window(again, "^Update ready$", 120s);
    ASSERT_TRUE(ready) << server_log() << read_text(log());
    EXPECT_TRUE(fs::is_directory(kept));
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    EXPECT_TRUE(site->wait_for(
        [](const LogEntry& e) {
            return e.is_get("/apps") && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
        },
        90s, mark))
        << read_text(log());
    EXPECT_TRUE(itest::eventually([&] { return !fs::exists(kept); }, 30s));
    EXPECT_TRUE(tree_of(folder) != before);
    EXPECT_EQ(processes_running(folder / "pellwick").size(), 1u);
}

TEST_F(Rollback, AReleaseThatHangsBeforeItsWindowShowsIsUndone) {
    offer_stand_in("0.2.1", "exec sleep 600");
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    size_t mark = site->size();
    update_and_restart(window, program->pid());
    EXPECT_GT(expect_rolled_back("0.2.1", before, mark), 0);
}

TEST_F(Rollback, AGoodReleaseOpensThePageTheUserHadOpenAndTheKeptFolderGoes) {
    offer_good(PELLWICK_DEV_UPDATE_VERSION);
    // The program is started for a sign-in link, as the desktop starts it for one.
    const std::string token = "Onetime_0123456789-abcdef";
    std::string window =
        start_program({"pellwick://auth/confirm?token=" + token + "&next=%2Falerts"});
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(site->wait_for(
        [&](const LogEntry& e) {
            return e.is_get("/auth/confirm") && e.target.find(token) != std::string::npos;
        },
        30s));
    // The user goes on to the alerts (Control+4), which the site draws in the page.
    size_t mark = site->size();
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", window}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "ctrl+4"}), 0);
    ASSERT_TRUE(site->wait_for(
        [](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Page &&
                   e.text.find("navigated in page to /alerts") != std::string::npos;
        },
        30s, mark));

    mark = site->size();
    update_and_restart(window, program->pid());
    auto alerts = site->wait_for(
        [](const LogEntry& e) {
            return e.is_get("/alerts") && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
        },
        90s, mark);
    EXPECT_TRUE(alerts) << read_text(log());
    EXPECT_TRUE(itest::eventually([&] { return !fs::exists(kept); }, 30s));
    EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, 30s));
    EXPECT_EQ(processes_running(folder / "pellwick").size(), 1u);
    size_t confirmations = 0;
    for (const auto& e : site->entries())
        confirmations += e.is_get("/auth/confirm") && e.target.find(token) != std::string::npos;
    EXPECT_EQ(confirmations, 1u);
}

TEST_F(Rollback, AfterLaterTheUsersNextStartOfTheNewVersionRemovesTheKeptFolder) {
    offer_good(PELLWICK_DEV_UPDATE_VERSION);
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto ready = wait_for_window(program->pid(), "^Update ready$", 120s);
    ASSERT_TRUE(ready) << server_log() << read_text(log());
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Escape"}), 0); // "Later"
    EXPECT_TRUE(
        itest::eventually([&] { return windows_named(program->pid(), "^Update ready$").empty(); }));
    program->stop();
    ASSERT_TRUE(fs::is_directory(kept));

    size_t mark = site->size();
    window = start_program();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(site->wait_for(
        [](const LogEntry& e) {
            return e.is_get("/apps") && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
        },
        60s, mark));
    EXPECT_TRUE(itest::eventually([&] { return !fs::exists(kept); }, 30s));
}

} // namespace
} // namespace pellwick::e2e
