// The installed program: a folder laid out by `cmake --install`, run as its own process the way
// the desktop starts it, on the integration tests' private display, bus and network, against the
// devsite on the development origin.
#include "devsite/harness.h"
#include "installed.h"
#include "integration/environment.h"
#include "integration/harness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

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

// The user's desktop entry of the application.
std::filesystem::path user_entry() {
    return std::filesystem::path(g_get_user_data_dir()) / "applications" /
           (std::string(APP_ID) + ".desktop");
}

void write_entry(const std::filesystem::path& entry, const std::string& exec) {
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Pellwick\nExec=" << exec
                         << " %u\nMimeType=x-scheme-handler/pellwick;\n";
}

// Whether the site saw the confirmation request of `token` (at log index `from` or later).
bool confirmed(const harness::DevSite& site, const std::string& token, size_t from) {
    return bool(site.wait_for(
        [&](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Request && e.target == "/auth/confirm?token=" + token;
        },
        30s, from));
}

TEST(InstalledProgram, XdgOpenOutsideTheBigDesktopsHandsASignInLinkToTheRunningProgram) {
    auto work = harness::TempDir::make("pellwick-xdg-open");
    ASSERT_TRUE(work) << work.error();
    // Unpacked where users unpack it: a path that a desktop entry names without quotes.
    auto folder = work->path() / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    ASSERT_EQ(run_command({(folder / "install-desktop-files").string()}), 0);
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    auto program = start_installed(folder, work->path() / "program.log");
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(work->path() / "program.log");

    // A mail program in a plain window-manager session (no XDG_CURRENT_DESKTOP): xdg-open reads
    // the entry itself, in its generic way.
    const std::string token = "Xdg_open_0123456789-abc";
    size_t from = (*site)->size();
    EXPECT_EQ(run_command({"xdg-open", "pellwick://auth/confirm?token=" + token}), 0);
    EXPECT_TRUE(confirmed(**site, token, from)) << read_text(work->path() / "program.log");
    EXPECT_FALSE(program->poll());
}

TEST(InstalledProgram, AFolderStartedForTheFirstTimeBecomesTheHandlerOfItsLinks) {
    auto work = harness::TempDir::make("pellwick-first-start");
    ASSERT_TRUE(work) << work.error();
    auto folder = work->path() / "Pellwick";
    auto other = work->path() / "Other" / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    ASSERT_TRUE(install_folder(other));
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    auto log = work->path() / "program.log";
    // Starts the program (the installed one, or `executable`), waits until it shows the site,
    // ends it; what it wrote meanwhile is done by then.
    auto run_once = [&](const std::vector<std::string>& environment,
                        const std::filesystem::path& executable) {
        size_t from = (*site)->size();
        auto program = harness::Process::spawn(
            {.argv = {executable.string()}, .environment = environment, .output = log});
        ASSERT_TRUE(program) << program.error();
        ASSERT_TRUE(wait_for_apps(**site, from)) << read_text(log);
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(read_text(log).find("could not"), std::string::npos) << read_text(log);
    };
    auto entry = user_entry();
    auto system = work->path() / "system";
    // The system's folders stay: GLib finds its settings schemas there.
    const std::string system_dirs =
        "XDG_DATA_DIRS=" + system.string() + ":/usr/local/share:/usr/share";

    // Left alone: an entry of another copy that exists, the user's or the system's; and a
    // program that is not in an installed folder (the build tree's).
    write_entry(entry, (other / "pellwick").string());
    std::string chosen = read_text(entry);
    run_once({}, folder / "pellwick");
    EXPECT_EQ(read_text(entry), chosen);
    std::filesystem::remove(entry);
    write_entry(system / "applications" / (std::string(APP_ID) + ".desktop"),
                (other / "pellwick").string());
    run_once({system_dirs}, folder / "pellwick");
    EXPECT_FALSE(std::filesystem::exists(entry));
    run_once({}, std::filesystem::path(PELLWICK_BUILD_DIR) / "pellwick");
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Nor is a copy of an installed folder without its marker, which no update would replace.
    auto unmarked = work->path() / "Unmarked";
    std::filesystem::copy(folder, unmarked,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    std::filesystem::remove(unmarked / ".pellwick-folder");
    run_once({}, unmarked / "pellwick");
    EXPECT_FALSE(std::filesystem::exists(entry));
    std::filesystem::remove_all(unmarked);

    // An entry of a folder that is gone is replaced; no entry at all is written.
    write_entry(entry, (work->path() / "Gone" / "pellwick").string());
    std::filesystem::remove_all(other);
    for (int round = 0; round < 2; ++round) {
        run_once({system_dirs}, folder / "pellwick");
        EXPECT_EQ(run_command({"desktop-file-validate", entry.string()}), 0) << read_text(entry);
        EXPECT_NE(read_text(entry).find("\nExec=" + (folder / "pellwick").string() + " %u\n"),
                  std::string::npos)
            << read_text(entry);
        EXPECT_EQ(std::filesystem::read_symlink(std::filesystem::path(g_get_user_data_dir()) /
                                                "icons/hicolor/32x32/apps" /
                                                (std::string(APP_ID) + ".png")),
                  folder / "share/icons/hicolor/32x32/apps" / (std::string(APP_ID) + ".png"));
        std::filesystem::remove(entry);
    }

    // The desktop now hands the program its links.
    size_t started = (*site)->size();
    auto program = start_installed(folder, log);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, started)) << read_text(log);
    const std::string token = "First_start_0123456789-x";
    size_t from = (*site)->size();
    EXPECT_EQ(run_command({"xdg-open", "pellwick://auth/confirm?token=" + token}), 0);
    EXPECT_TRUE(confirmed(**site, token, from)) << read_text(log);
}

// The processes below `program`, each with its command name.
std::map<pid_t, std::string> descendants(pid_t program) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        std::string stat = read_text(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (pid <= 0 || close == std::string::npos)
            continue;
        name[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        parent[pid] = std::atoi(stat.c_str() + close + 4); // ") S ppid"
    }
    std::map<pid_t, std::string> found;
    for (const auto& [pid, comm] : name) {
        pid_t up = parent[pid];
        while (up > 1 && up != program)
            up = parent[up];
        if (up == program)
            found[pid] = comm;
    }
    return found;
}

// The web processes among the descendants of `program`, each with the path of the frames
// extension it mapped ("" before it has loaded it).
std::map<pid_t, std::string> web_processes(pid_t program) {
    std::map<pid_t, std::string> found;
    for (const auto& [pid, comm] : descendants(program)) {
        if (!comm.starts_with("WebKitWebProces"))
            continue;
        std::istringstream maps(read_text("/proc/" + std::to_string(pid) + "/maps"));
        std::string& mapped = found[pid];
        for (std::string line; std::getline(maps, line);)
            if (size_t at = line.find('/');
                at != std::string::npos && line.ends_with("/libpellwick-frames.so"))
                mapped = line.substr(at);
    }
    return found;
}

// The processes among `pids` that hold the file `st` open.
std::vector<pid_t> holding(const std::vector<pid_t>& pids, const struct stat& st) {
    std::vector<pid_t> found;
    for (pid_t pid : pids) {
        std::error_code ec;
        const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            struct stat open_st;
            if (::stat(entry.path().c_str(), &open_st) == 0 && open_st.st_dev == st.st_dev &&
                open_st.st_ino == st.st_ino) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

TEST(InstalledProgram, ADescriptorNamedAsTheRestartChannelReachesNoProcessItStarts) {
    // A launcher that sets the restart channel's name over a descriptor of its own (a plain file,
    // not the socket an updating instance hands over).
    auto work = harness::TempDir::make("pellwick-channel");
    ASSERT_TRUE(work) << work.error();
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    const auto file = work->path() / "not-a-channel";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    const auto log = work->path() / "program.log";
    auto program = harness::Process::spawn({.argv = {PELLWICK_EXECUTABLE},
                                            .environment = {"PELLWICK_RESTART_CHANNEL=3"},
                                            .descriptors = {{fd, 3}},
                                            .output = log});
    ::close(fd);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(log);
    std::map<pid_t, std::string> started;
    ASSERT_TRUE(itest::eventually([&] {
        started = descendants(program->pid());
        return std::ranges::any_of(
                   started,
                   [](const auto& p) { return p.second.starts_with("WebKitWebProces"); }) &&
               std::ranges::any_of(
                   started, [](const auto& p) { return p.second.starts_with("WebKitNetworkPr"); });
    })) << started.size()
        << " processes";
    std::vector<pid_t> pids{program->pid()};
    for (const auto& [pid, comm] : started)
        pids.push_back(pid);
    EXPECT_EQ(holding(pids, st), std::vector<pid_t>{});
    program->stop();
}

TEST(InstalledProgram, AfterAnUpdateReplacesItsFolderItsNewWebProcessesLoadItsOwnExtension) {
    auto work = harness::TempDir::make("pellwick-extension");
    ASSERT_TRUE(work) << work.error();
    auto folder = work->path() / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    const auto extension = folder / "web-extensions" / "libpellwick-frames.so";
    const std::string own = read_text(extension);
    ASSERT_FALSE(own.empty());
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    // What a program killed earlier left behind: no process holds it.
    const auto copies = std::filesystem::path(g_get_user_runtime_dir()) / APP_ID;
    std::filesystem::create_directories(copies / "web-extensions-left");
    const auto log = work->path() / "program.log";
    auto program = start_installed(folder, log);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(log);
    std::map<pid_t, std::string> before;
    ASSERT_TRUE(itest::eventually([&] {
        before = web_processes(program->pid());
        return !before.empty() && !before.begin()->second.empty();
    })) << before.size()
        << " web processes";

    // The update's swap: the new version's folder takes the path, the old one is deleted.
    auto next = work->path() / "next";
    ASSERT_EQ(run_command({"cp", "-a", folder.string(), next.string()}), 0);
    {
        std::ofstream out(next / "web-extensions" / "libpellwick-frames.so",
                          std::ios::binary | std::ios::app);
        out << "the next version";
    }
    std::filesystem::rename(folder, work->path() / "old");
    std::filesystem::rename(next, folder);
    std::filesystem::remove_all(work->path() / "old");

    // The page's web process crashes; then a sign-in link, launched as the desktop launches it
    // (the folder's program hands it to the running one), loads a page: a new web process.
    for (const auto& [pid, mapped] : before)
        kill(pid, SIGKILL);
    const std::string token = "Abcdefghij_0123456789-xyz";
    size_t mark = (*site)->size();
    ASSERT_EQ(
        run_command({(folder / "pellwick").string(), "pellwick://auth/confirm?token=" + token}), 0);
    std::string mapped; // by a web process started after the swap
    EXPECT_TRUE(itest::eventually([&] {
        for (const auto& [pid, path] : web_processes(program->pid()))
            if (!before.contains(pid) && !path.empty())
                mapped = path;
        return !mapped.empty();
    })) << read_text(log);
    ASSERT_FALSE(mapped.empty());
    EXPECT_FALSE(mapped.starts_with(folder.string())) << mapped;
    EXPECT_TRUE(read_text(mapped) == own) << mapped << " is not the extension it started with";
    EXPECT_TRUE((*site)->wait_for(
        [&](const LogEntry& e) {
            return e.kind == LogEntry::Kind::Request && e.target == "/auth/confirm?token=" + token;
        },
        30s, mark))
        << read_text(log);

    // Its copy lives as long as it does; the one left behind is gone.
    EXPECT_FALSE(std::filesystem::exists(copies / "web-extensions-left"));
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(mapped).parent_path()));
}

TEST(InstalledProgram, QuitAfterABackgroundCheckEndsTheProcessCleanly) {
    // The background check (60 s after the start) fails, as it does with no update server; its
    // thread then sleeps while the user quits. The process once tore itself down under that thread
    // and freed the thread's TLS library state twice, now and then (a sanitizer report, or a
    // heap corruption without one).
    itest::start_window_manager(); // to activate the window the keys go to
    auto work = harness::TempDir::make("pellwick-quit");
    ASSERT_TRUE(work) << work.error();
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    const auto log = work->path() / "program.log";
    auto program = harness::Process::spawn({.argv = {PELLWICK_EXECUTABLE}, .output = log});
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(log);
    auto window = wait_for_window(program->pid(), "^Pellwick$", 30s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(itest::eventually(
        [&] { return read_text(log).contains("update failed while checking"); }, 120s))
        << read_text(log);

    ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *window}), 0);
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "ctrl+q"}), 0);
    ASSERT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, 20s));
    int status = *program->poll();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_text(log);
    // The state was saved before the end.
    EXPECT_TRUE(std::filesystem::exists(itest::home_dir() / ".config" / std::string(APP_ID) /
                                        ".window-state.json"));
}

} // namespace
} // namespace pellwick::e2e
