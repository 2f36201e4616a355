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
#include <set>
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

    // Starts the program and chooses "Check for Updates…": the update fails with its dialog and
    // leaves the installed folder as it was, with no "Update ready".
    void expect_a_failed_update_that_leaves_the_folder() {
        std::string window = start_program();
        ASSERT_FALSE(window.empty());
        const auto before = tree_of(folder);
        ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
        auto failed = wait_for_window(program->pid(), "^Couldn.+t update Pellwick$", 120s);
        ASSERT_TRUE(failed) << read_text(work->path() / "update-server.log");
        EXPECT_TRUE(tree_of(folder) == before);
        EXPECT_TRUE(windows_named(program->pid(), "^Update ready$").empty());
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

TEST_F(InstalledUpdate, ADownloadTheUserAskedForShowsItselfAndCancelLeavesTheFolderAsItWas) {
    // The dev offer on the update server's port, its package sent slowly: 16 KiB every 100 ms.
    const std::filesystem::path ca = PELLWICK_DEV_UPDATE_CA_DIR;
    httplib::SSLServer slow((ca / "server.pem").c_str(), (ca / "server.key").c_str());
    slow.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        auto file = DEV_UPDATE_ROOT / std::filesystem::path(req.path).relative_path();
        if (req.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
            res.status = 404;
            return;
        }
        auto body = std::make_shared<std::string>(read_text(file));
        if (!req.path.ends_with(".tar.gz")) {
            res.set_content(*body, "application/json");
            return;
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(100ms);
                                     return sink.write(
                                         body->data() + offset,
                                         std::min<size_t>(16384, body->size() - offset));
                                 });
    });
    ASSERT_TRUE(slow.bind_to_port("127.0.0.1", 3443));
    std::thread serving([&] { slow.listen_after_bind(); });
    struct Stop {
        httplib::SSLServer& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{slow, serving};

    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto progress = wait_for_window(program->pid(), "^Updating Pellwick$", 60s);
    ASSERT_TRUE(progress) << read_text(work->path() / "program.log");
    std::this_thread::sleep_for(1s); // well into the download

    // Escape is the dialog's Cancel, as its button is.
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *progress}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Escape"}), 0);
    EXPECT_TRUE(itest::eventually(
        [&] { return windows_named(program->pid(), "^Updating Pellwick$").empty(); }, 10s));
    EXPECT_TRUE(itest::eventually(
        [&] {
            return read_text(work->path() / "program.log")
                       .find("Pellwick: the update to " + std::string(PELLWICK_DEV_UPDATE_VERSION) +
                             " was cancelled\n") != std::string::npos;
        },
        10s))
        << read_text(work->path() / "program.log");
    std::this_thread::sleep_for(2s); // nothing comes after
    EXPECT_TRUE(windows_named(program->pid(), "^Update ready$").empty());
    EXPECT_TRUE(windows_named(program->pid(), "^Couldn.+t update Pellwick$").empty());
    EXPECT_TRUE(tree_of(folder) == before);
    EXPECT_FALSE(std::filesystem::exists(work->path() / "Pellwick (previous version)"));
}

// A root of the update server's that offers `package` as the next version, signed with `key`.
std::filesystem::path offer_package(const std::filesystem::path& work,
                                    const std::filesystem::path& package, const std::string& key) {
    auto root = work / "root";
    auto offered = root / UPDATE_PATH.substr(1);
    std::filesystem::create_directories(offered);
    const std::string name = "Pellwick-" + std::string(PELLWICK_DEV_UPDATE_VERSION) + "-linux-" +
                             PELLWICK_ARCH + ".tar.gz";
    std::filesystem::copy_file(package, offered / name);
    EXPECT_EQ(run_command({"minisign", "-S", "-s", key, "-m", (offered / name).string(), "-t",
                           "version:" + std::string(PELLWICK_DEV_UPDATE_VERSION)}),
              0);
    auto manifest =
        output_of({PELLWICK_RELEASE_PATH, "manifest", "--version", PELLWICK_DEV_UPDATE_VERSION,
                   "--url", "https://localhost:3443" + UPDATE_PATH + name, "--signature",
                   (offered / (name + ".minisig")).string()});
    EXPECT_TRUE(manifest);
    std::ofstream(offered / "latest.json") << manifest.value_or("");
    return root;
}

std::filesystem::path dev_package() {
    return DEV_UPDATE_ROOT / UPDATE_PATH.substr(1) /
           ("Pellwick-" + std::string(PELLWICK_DEV_UPDATE_VERSION) + "-linux-" + PELLWICK_ARCH +
            ".tar.gz");
}

TEST_F(InstalledUpdate, APackageSignedByAnotherKeyLeavesTheFolderAsItWas) {
    // The same package, signed by a key the program does not know.
    auto key = work->path() / "other.key", pub = work->path() / "other.pub";
    ASSERT_EQ(run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}), 0);
    ASSERT_TRUE(serve(offer_package(work->path(), dev_package(), key.string())));

    ASSERT_NO_FATAL_FAILURE(expect_a_failed_update_that_leaves_the_folder());
    // The server was reached: it was the signature that stopped the update.
    EXPECT_NE(
        read_text(work->path() / "update-server.log").find("GET " + UPDATE_PATH + "latest.json"),
        std::string::npos);
    // The dialog says what every failure says; standard error says which step failed on what.
    const std::string logged = read_text(work->path() / "program.log");
    EXPECT_NE(logged.find("Pellwick: update failed while installing " +
                          std::string(PELLWICK_DEV_UPDATE_VERSION) +
                          " from https://localhost:3443" + UPDATE_PATH +
                          dev_package().filename().string() +
                          ": the signature was made with another key\n"),
              std::string::npos)
        << logged;
}

TEST_F(InstalledUpdate, ASignedPackageThatIsNoProgramForThisSystemLeavesTheFolderAsItWas) {
    // Signed with the right key, but laid out as a macOS bundle: no "pellwick" in it.
    auto bundle = work->path() / "bundle";
    std::filesystem::create_directories(bundle / "Pellwick.app/Contents/MacOS");
    std::ofstream(bundle / "Pellwick.app/Contents/MacOS/Pellwick") << "not for this system";
    auto package = work->path() / "bundle.tar.gz";
    ASSERT_EQ(run_command({"tar", "-C", bundle.string(), "-czf", package.string(), "Pellwick.app"}),
              0);
    ASSERT_TRUE(serve(offer_package(work->path(), package, PELLWICK_DEV_UPDATE_SECRET_KEY)));

    ASSERT_NO_FATAL_FAILURE(expect_a_failed_update_that_leaves_the_folder());
    // It was downloaded and verified; the installation refused it.
    EXPECT_NE(
        read_text(work->path() / "update-server.log").find("GET " + UPDATE_PATH + "Pellwick-"),
        std::string::npos);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A release that cannot start is never installed: neither one whose program exits at once (it
// has no check mode) nor one whose check names another version. "Check for Updates…" fails with
// its dialog, the folder stays as it was, nothing is kept or left beside it, the log says why;
// and the program started after quitting is the old version, with its window.
TEST_F(InstalledUpdate, AReleaseThatCannotStartIsNeverInstalledAndTheNextStartIsTheOldVersion) {
    const std::string next = PELLWICK_DEV_UPDATE_VERSION;
    struct Row {
        const char* comment;
        std::string program;
        std::string reason;
    };
    const Row rows[] = {
        {"a program that exits at once", "#!/bin/sh\nexit 1\n", "it exited with status 1"},
        {"a check that names another version",
         "#!/bin/sh\nif [ \"$1\" = --self-check ]; then echo \"version 9.9.9\"; exit 0; fi\n"
         "exit 1\n",
         "it names version 9.9.9, not " + next},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        const auto stage = work->path() / ("stage-" + std::to_string(++n));
        ASSERT_TRUE(install_folder(stage / "Pellwick"));
        std::ofstream(stage / "Pellwick" / "pellwick", std::ios::trunc) << row.program;
        const auto package = stage.string() + ".tar.gz";
        ASSERT_EQ(run_command({"tar", "-C", stage.string(), "-czf", package, "Pellwick"}), 0);
        server.reset();
        ASSERT_TRUE(serve(offer_package(stage, package, PELLWICK_DEV_UPDATE_SECRET_KEY)));
        auto beside = names_in(work->path());
        beside.insert("program.log");

        ASSERT_NO_FATAL_FAILURE(expect_a_failed_update_that_leaves_the_folder());
        EXPECT_EQ(names_in(work->path()), beside);
        const std::string logged = read_text(work->path() / "program.log");
        EXPECT_NE(
            logged.find("Pellwick: update failed while installing " + next +
                        " from https://localhost:3443" + UPDATE_PATH + "Pellwick-" + next +
                        "-linux-" + PELLWICK_ARCH +
                        ".tar.gz: the new version did not pass its start check: " + row.reason),
            std::string::npos)
            << logged;

        // Quit and start again: the version that was there, with its window.
        end_processes(folder / "pellwick");
        program.reset();
        EXPECT_FALSE(start_program().empty());
        end_processes(folder / "pellwick");
        program.reset();
    }
}

TEST_F(InstalledUpdate, ACopiedExecutableNeverMakesItsFolderTheOneReplaced) {
    ASSERT_TRUE(serve(DEV_UPDATE_ROOT));
    // The program copied into a folder of the user's own scripts, and started from there.
    auto bin = work->path() / "home/.local/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "my-script") << "#!/bin/sh\necho mine\n";
    std::ofstream(bin / "notes.txt") << "my notes\n";
    std::filesystem::copy_file(folder / "pellwick", bin / "pellwick");
    const auto before = tree_of(bin);
    auto started = start_installed(bin, work->path() / "program.log");
    ASSERT_TRUE(started) << started.error();
    program = std::move(*started);
    ASSERT_TRUE(wait_for_apps(*site, 0)) << read_text(work->path() / "program.log");
    auto window = wait_for_window(program->pid(), "^Pellwick$", 30s);
    ASSERT_TRUE(window);

    ASSERT_TRUE(choose_from_first_menu(*window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto failed = wait_for_window(program->pid(), "^Couldn.+t update Pellwick$", 120s);
    ASSERT_TRUE(failed) << read_text(work->path() / "program.log");
    EXPECT_TRUE(tree_of(bin) == before);
    // It failed before the package was fetched.
    const auto served = read_text(work->path() / "update-server.log");
    EXPECT_NE(served.find("GET " + UPDATE_PATH + "latest.json"), std::string::npos) << served;
    EXPECT_EQ(served.find("GET " + UPDATE_PATH + "Pellwick-"), std::string::npos) << served;
    end_processes(bin / "pellwick");
}

TEST_F(InstalledUpdate, ARestartThatCannotStartTheProgramSaysSo) {
    ASSERT_TRUE(serve(DEV_UPDATE_ROOT));
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(choose_from_first_menu(window, DOWNS_TO_CHECK_FOR_UPDATES));
    auto ready = wait_for_window(program->pid(), "^Update ready$", 120s);
    ASSERT_TRUE(ready) << read_text(work->path() / "program.log");
    // Something took the new program away before the user chose "Restart", and the folder it
    // replaced with it: there is nothing to fall back on.
    std::filesystem::remove(folder / "pellwick");
    std::filesystem::remove_all(work->path() / "Pellwick (previous version)");
    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    auto told = wait_for_window(program->pid(), "^Couldn.+t restart Pellwick$", 60s);
    ASSERT_TRUE(told) << read_text(work->path() / "program.log");
    EXPECT_NE(read_text(work->path() / "program.log").find("Pellwick could not restart: "),
              std::string::npos);
}

} // namespace
} // namespace pellwick::e2e
