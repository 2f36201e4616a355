// A release that installs but does not start is undone: the installed program at the build's
// version, the local update server offering a stand-in release whose executable exits at once or
// hangs, the user choosing "Check for Updates…" and "Restart". A good release that starts slowly is
// waited for; one that crashes after its window shows on two starts in a row is undone at the
// third. And a good release: the user comes back to the page they had open, and the folder kept
// for the undo goes once the new version has ended cleanly three times.
#include "devsite/harness.h"
#include "installed.h"
#include "integration/environment.h"
#include "integration/harness.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace pellwick::e2e {
namespace {

using harness::LogEntry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path DEV_UPDATE_ROOT = PELLWICK_DEV_UPDATE_ROOT;
// Written without a slash at either end because it is joined to a root with the path operator: a
// leading slash would make it absolute and replace the root. Where it becomes part of a URL, the
// slashes are added around it.
const std::string UPDATE_PATH = "download/mac";
// Counted from the opened first menu: one Down selects its first item, the second reaches "Check
// for Updates…". A change in the order of that menu has to change this number.
constexpr int DOWNS_TO_CHECK_FOR_UPDATES = 2;

// "0.2.1" gives "Pellwick-0.2.1-linux-", the architecture and ".tar.gz". The same name serves as
// file name and as the end of the URL, and offer_good also finds the built package by it.
std::string package_name(const std::string& version) {
    return "Pellwick-" + version + "-linux-" + PELLWICK_ARCH + ".tar.gz";
}

// The version is held between the slash and the end of the string, so it matches only as a whole:
// "0.2.1" accepts neither "10.2.1" nor "0.2.10".
bool user_agent_version_is(const LogEntry& e, std::string_view version) {
    return e.user_agent.ends_with(" Pellwick-Mac/" + std::string(version));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". A match inside a longer name counts as well.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The processes of `leader`'s session and their descendants (the web processes' sandboxes may
// start sessions of their own), each with the CPU time it has used.
std::map<pid_t, std::chrono::milliseconds> session_of(pid_t leader) {
    struct Stat {
        pid_t parent = 0, session = 0;
        long long ticks = 0;
    };
    std::map<pid_t, Stat> all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state, skipped;
        pid_t group = 0;
        Stat s;
        if (!(fields >> state >> s.parent >> group >> s.session))
            continue;
        for (int i = 0; i < 7; ++i)
            fields >> skipped;
        long long user = 0, system = 0;
        if (!(fields >> user >> system))
            continue;
        s.ticks = user + system;
        all[pid_t(std::atoi(entry.path().filename().c_str()))] = s;
    }
    static const long tick_rate = ::sysconf(_SC_CLK_TCK);
    std::map<pid_t, std::chrono::milliseconds> members;
    for (const auto& [pid, stat] : all)
        for (pid_t at = pid; at > 1 && all.contains(at); at = all[at].parent)
            if (at == leader || all[at].session == leader) {
                members[pid] = std::chrono::milliseconds(stat.ticks * 1000 / tick_rate);
                break;
            }
    return members;
}

// Lets a program and whatever it starts use `share` of one CPU, as cpulimit does: its session is
// stopped (SIGSTOP) and let run in short turns (SIGCONT) while the CPU time it has used stays
// within the share of the time gone by, until this ends. Measuring what was used keeps the limit
// whatever this thread's own turns on a loaded machine.
class CpuLimit {
public:
    CpuLimit(pid_t leader, double share)
        : m_thread([this, leader, share] {
              const auto begun = std::chrono::steady_clock::now();
              auto used_by = [](const auto& members) {
                  std::chrono::milliseconds used{};
                  for (const auto& [pid, time] : members)
                      used += time;
                  return used;
              };
              // What it used before the limit took hold is not held against it: that would stop
              // it outright for as long as the share takes to catch up.
              const auto before = used_by(session_of(leader));
              while (!m_done) {
                  auto members = session_of(leader);
                  const auto used = used_by(members);
                  const auto allowed =
                      before + std::chrono::duration_cast<std::chrono::milliseconds>(
                                   (std::chrono::steady_clock::now() - begun) * share);
                  if (used < allowed) {
                      for (const auto& [pid, _] : members)
                          ::kill(pid, SIGCONT);
                      std::this_thread::sleep_for(2ms);
                  }
                  for (const auto& [pid, _] : members)
                      ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(20ms);
              }
              for (const auto& [pid, _] : session_of(leader))
                  ::kill(pid, SIGCONT);
          }) {}
    ~CpuLimit() { release(); }
    void release() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A crash the test makes. Under a sanitizer a SIGSEGV becomes its report and an exit, so there
// the crash is a SIGKILL, which ends the program as abruptly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SEGMENTATION_FAULT = SIGKILL;
#else
constexpr int SEGMENTATION_FAULT = SIGSEGV;
#endif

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

    // Ends processes by the path of their executable, because a program started by a restart or a
    // rollback is not the one `program` holds. SetUp may have stopped before `work` was set, and
    // TearDown runs even then.
    void TearDown() override {
        if (work)
            end_processes(folder / "pellwick");
    }

    // Offers `package` (already in the served folder) as `version`, signed with the dev key.
    void offer(const std::string& version) {
        const fs::path package = root / UPDATE_PATH / package_name(version);
        // Signing comes before the manifest, which is made from the .minisig file that minisign
        // writes beside the package. The version goes into the signature's trusted comment, so a
        // package offered under another version has to be signed anew.
        ASSERT_EQ(run_command({"minisign", "-S", "-s", PELLWICK_DEV_UPDATE_SECRET_KEY, "-m",
                               package.string(), "-t", "version:" + version}),
                  0);
        auto manifest =
            output_of({PELLWICK_RELEASE_PATH, "manifest", "--version", version, "--url",
                       "https://localhost:3443/" + UPDATE_PATH + "/" + package_name(version),
                       "--signature", package.string() + ".minisig"});
        ASSERT_TRUE(manifest);
        // Replaces the manifest of an earlier offer. The temporary stream is closed at the end of
        // this statement, so the file is complete when offer returns.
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

    // The good release built from these sources, at its own version: its start check names it.
    void offer_good() {
        const std::string version = PELLWICK_DEV_UPDATE_VERSION;
        fs::copy_file(DEV_UPDATE_ROOT / UPDATE_PATH / package_name(version),
                      root / UPDATE_PATH / package_name(version),
                      fs::copy_options::overwrite_existing);
        offer(version);
    }

    // The site's first page is awaited unless the program is started for a link.
    std::string start_program(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), (folder / "pellwick").string());
        auto started = harness::Process::spawn({.argv = arguments, .output = log()});
        EXPECT_TRUE(started) << started.error();
        // ASSERT macros need a function returning void, so failure is reported as an empty string,
        // which callers check before they go on.
        if (!started)
            return {};
        program = std::move(*started);
        // The executable's path was inserted first, so a size of 1 means that no link was given.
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
        // This also gives meaning to the later checks that the folder is gone: they would pass
        // just as well if it had never been made.
        ASSERT_TRUE(fs::is_directory(kept)) << "the replaced folder is kept until the new starts";
        // xdotool sends the key to whichever window has the focus, so the dialog is activated
        // first and given a moment. Return then presses its default button, "Restart".
        ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *ready}), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    }

    // After "Restart" into `version`, which does not start: the program that runs again is the
    // one it replaced, from the installed path, and says so. Its pid.
    // `waiting` is the process that restarted into it, when that is not the test's own child.
    pid_t expect_rolled_back(const std::string& version,
                             const std::map<std::string, std::string>& tree, size_t mark,
                             pid_t waiting = 0, std::chrono::seconds limit = 90s) {
        if (waiting == 0) {
            EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, limit));
        } else {
            EXPECT_TRUE(itest::eventually(
                [&] {
                    std::error_code ec;
                    return !fs::exists("/proc/" + std::to_string(waiting) + "/exe", ec);
                },
                limit));
        }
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

    // After "Restart" into the good release: it asks for `page` as the new version; its pid.
    pid_t expect_new_version(size_t mark, const std::string& page = "/apps",
                             std::chrono::seconds limit = 90s) {
        EXPECT_TRUE(site->wait_for(
            [&](const LogEntry& e) {
                return e.is_get(page) && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
            },
            limit, mark))
            << read_text(log());
        std::vector<pid_t> running;
        EXPECT_TRUE(itest::eventually(
            [&] { return (running = processes_running(folder / "pellwick")).size() == 1; }, 30s));
        return running.size() == 1 ? running[0] : -1;
    }

    // Ends the program started from the folder, not the test's child, by `signal`.
    void end_by(pid_t pid, int signal) {
        ASSERT_EQ(::kill(pid, signal), 0);
        EXPECT_TRUE(
            itest::eventually([&] { return processes_running(folder / "pellwick").empty(); }, 30s));
    }

    fs::path log() const { return work->path() / "program.log"; }
    std::string server_log() const { return read_text(work->path() / "update-server.log"); }

    // Declared first and so destroyed last, after the processes and the site that use files in it.
    std::optional<harness::TempDir> work;
    fs::path folder, kept, root;
    std::unique_ptr<harness::DevSite> site;
    std::optional<harness::Process> server;
    std::optional<harness::Process> program;
};

TEST_F(Rollback, AReleaseThatExitsAtOnceIsUndoneNeverOfferedAgainAndAHigherOneIsInstalled) {
    // Below the good release, which comes next.
    const std::string broken = "0.2.1-rc.1";
    offer_stand_in(broken, "exit 1");
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    size_t mark = site->size();
    update_and_restart(window, program->pid());
    pid_t again = expect_rolled_back(broken, before, mark);
    ASSERT_GT(again, 0);

    // The next check does not install it again, and says so.
    auto main = wait_for_window(again, "^Pellwick$", 30s);
    ASSERT_TRUE(main);
    ASSERT_TRUE(choose_from_first_menu(*main, DOWNS_TO_CHECK_FOR_UPDATES));
    EXPECT_TRUE(wait_for_window(again, "^Couldn.+t update Pellwick$", 60s));
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/latest.json"), 2u);
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/" + package_name(broken)), 1u);
    EXPECT_TRUE(windows_named(again, "^Update ready$").empty());
    if (auto failed = wait_for_window(again, "^Couldn.+t update Pellwick$", 1s)) {
        ASSERT_EQ(run_command({"xdotool", "windowactivate", "--sync", *failed}), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Return"}), 0);
    }

    // A higher release that starts is installed and stays.
    offer_good();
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
    EXPECT_TRUE(
        itest::eventually([&] { return processes_running(folder / "pellwick").size() == 1; }, 30s));
    EXPECT_TRUE(tree_of(folder) != before);
    // On probation: the previous version stays kept.
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(Rollback, ASilentReleaseIsUndoneTriedOnceMoreWithALongerWaitAndOnlyThenListed) {
    offer_stand_in("0.2.1", "exec sleep 600");
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    size_t mark = site->size();
    update_and_restart(window, program->pid());
    pid_t again = expect_rolled_back("0.2.1", before, mark);
    ASSERT_GT(again, 0);
    EXPECT_NE(read_text(log()).find("within 30 s and it used no CPU time"), std::string::npos);

    // Slow once is not listed: the next check installs it again, and the next Restart waits
    // longer for it before it is undone again.
    auto main = wait_for_window(again, "^Pellwick$", 30s);
    ASSERT_TRUE(main);
    mark = site->size();
    update_and_restart(*main, again);
    const auto restarted = std::chrono::steady_clock::now();
    pid_t third = expect_rolled_back("0.2.1", before, mark, again, 150s);
    ASSERT_GT(third, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 60s);
    EXPECT_NE(read_text(log()).find("within 60 s and it used no CPU time"), std::string::npos)
        << read_text(log());
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/" + package_name("0.2.1")), 2u);

    // Twice: listed, the next check does not install it again.
    main = wait_for_window(third, "^Pellwick$", 30s);
    ASSERT_TRUE(main);
    ASSERT_TRUE(choose_from_first_menu(*main, DOWNS_TO_CHECK_FOR_UPDATES));
    EXPECT_TRUE(wait_for_window(third, "^Couldn.+t update Pellwick$", 60s));
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/latest.json"), 3u);
    EXPECT_EQ(occurrences(server_log(), "GET /" + UPDATE_PATH + "/" + package_name("0.2.1")), 2u);
    EXPECT_TRUE(windows_named(third, "^Update ready$").empty());
}

TEST_F(Rollback, AGoodReleaseThatStartsSlowlyUnderACpuLimitIsWaitedForAndStaysOnProbation) {
    offer_good();
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const pid_t old = program->pid();
    size_t mark = site->size();
    update_and_restart(window, old);
    // The new version, the moment it is started: held to 0.7 % of a CPU for its first 45 s, which
    // keeps it from showing its window within the first 30 s of the wait (and leaves it enough,
    // on a loaded machine too, to be seen working within every 8 s).
    const auto restarted = std::chrono::steady_clock::now();
    std::vector<pid_t> started;
    ASSERT_TRUE(itest::eventually(
        [&] { return (started = processes_running(folder / "pellwick")).size() == 1; }, 30s));
    std::optional<CpuLimit> limit;
    limit.emplace(started[0], 0.007);
    while (std::chrono::steady_clock::now() - restarted < 45s && !program->poll())
        std::this_thread::sleep_for(100ms);
    limit.reset();
    // It may have come up within the limit; the old version must not have given up on it.
    ASSERT_EQ(read_text(log()).find("did not start"), std::string::npos) << read_text(log());

    pid_t now = expect_new_version(mark, "/apps", 120s);
    EXPECT_EQ(now, started[0]);
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 30s);
    EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, 30s));
    EXPECT_EQ(read_text(log()).find("did not start"), std::string::npos) << read_text(log());
    EXPECT_TRUE(windows_named(now, "^Couldn.+t update Pellwick$").empty());
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(Rollback, AGoodReleaseThatCrashesAfterItsWindowShowsOnTwoStartsIsUndoneAtTheThird) {
    // The crashes the test makes write no core file into the folder.
    const rlimit none{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    offer_good();
    std::string window = start_program();
    ASSERT_FALSE(window.empty());
    const auto before = tree_of(folder);
    size_t mark = site->size();
    update_and_restart(window, program->pid());
    // The first start, the restart's: it shows its window, then crashes.
    pid_t first = expect_new_version(mark);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_for_window(first, "^Pellwick$", 30s));
    EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, 30s));
    end_by(first, SEGMENTATION_FAULT);
    ASSERT_TRUE(fs::is_directory(kept));

    // The second, the user's: again.
    mark = site->size();
    window = start_program();
    ASSERT_FALSE(window.empty());
    ASSERT_GT(expect_new_version(mark), 0);
    end_by(program->pid(), SIGKILL);
    (void)program->poll();
    ASSERT_TRUE(fs::is_directory(kept));
    // Its page's web process outlives it for a moment and may still fetch the page's scripts and
    // styles: those requests are not the third start's.
    ASSERT_TRUE(itest::eventually(
        [&] {
            const size_t seen = site->size();
            std::this_thread::sleep_for(1s);
            return site->size() == seen;
        },
        30s));

    // The third puts the previous version back before it shows anything.
    mark = site->size();
    auto third =
        harness::Process::spawn({.argv = {(folder / "pellwick").string()}, .output = log()});
    ASSERT_TRUE(third) << third.error();
    program = std::move(*third);
    EXPECT_GT(expect_rolled_back(PELLWICK_DEV_UPDATE_VERSION, before, mark), 0);
    const auto entries = site->entries();
    for (size_t i = mark; i < entries.size(); ++i)
        EXPECT_FALSE(user_agent_version_is(entries[i], PELLWICK_DEV_UPDATE_VERSION))
            << entries[i].target;
}

TEST_F(Rollback, AGoodReleaseOpensThePageTheUserHadOpenAndTheKeptFolderStays) {
    offer_good();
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
    EXPECT_TRUE(itest::eventually([&] { return program->poll().has_value(); }, 30s));
    // Started, but not yet proven to run: the previous version stays kept.
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(processes_running(folder / "pellwick").size(), 1u);
    size_t confirmations = 0;
    for (const auto& e : site->entries())
        confirmations += e.is_get("/auth/confirm") && e.target.find(token) != std::string::npos;
    EXPECT_EQ(confirmations, 1u);
}

TEST_F(Rollback, AfterLaterTheKeptFolderGoesOnceTheNewVersionHasEndedCleanlyThreeTimes) {
    offer_good();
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

    // Each start of the new version ends cleanly (SIGTERM ends it through its event loop): the
    // first three leave the previous version kept, the fourth lets it go.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        size_t mark = site->size();
        window = start_program();
        ASSERT_FALSE(window.empty());
        EXPECT_TRUE(site->wait_for(
            [](const LogEntry& e) {
                return e.is_get("/apps") && user_agent_version_is(e, PELLWICK_DEV_UPDATE_VERSION);
            },
            60s, mark));
        if (run < 3) {
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(fs::is_directory(kept));
        } else {
            EXPECT_TRUE(itest::eventually([&] { return !fs::exists(kept); }, 30s));
        }
        EXPECT_EQ(program->stop(), 0) << read_text(log());
    }
}

} // namespace
} // namespace pellwick::e2e
