// `pellwick --self-check` of an installed folder, as an update runs it on the folder it unpacked:
// on the integration tests' private display, bus and home, beside a running instance of the
// program, and with the folder missing a part.
#include "devsite/harness.h"
#include "installed.h"
#include "integration/environment.h"
#include "integration/harness.h"

#include <gtest/gtest.h>
#include <sstream>

namespace pellwick::e2e {
namespace {

using harness::LogEntry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A closing newline yields no extra entry and a blank line in the middle stays as an empty string:
// "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One run's result. `status` stays -1 until the run is over. Standard output is split into lines
// to compare step by step, while standard error stays whole, since the tests match it as one text.
struct Checked {
    int status = -1;
    std::vector<std::string> output;
    std::string errors;
};

// The folder's program in its check mode, with NAME=VALUE entries added to its environment and
// the names in `unset` taken out.
Checked self_check(const fs::path& folder, const fs::path& work,
                   const std::vector<std::string>& environment = {},
                   const std::vector<std::string>& unset = {}) {
    // The order matters to `env`: its `-u` options come first, then the NAME=VALUE entries, then
    // the command. A `-u` after an assignment would be taken for the command to run.
    std::vector<std::string> argv{"env"};
    for (auto& name : unset)
        argv.insert(argv.end(), {"-u", name});
    argv.insert(argv.end(), environment.begin(), environment.end());
    // The three paths reach the shell as `$0`, `$1` and `$2` and are quoted there, so a space in
    // one does not split it. With `exec` the program takes the shell's place, and the exit status
    // is its own.
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" --self-check >\"$1\" 2>\"$2\"",
                             (folder / "pellwick").string(), (work / "check.out").string(),
                             (work / "check.err").string()});
    Checked checked;
    checked.status = run_command(argv);
    // The shell's `>` empties both files at each run, so a second check in the same `work` does
    // not read the first one's lines.
    checked.output = lines_of(read_text(work / "check.out"));
    checked.errors = read_text(work / "check.err");
    return checked;
}

// The lines the check prints ahead of its steps, even when a step then fails. Their order counts,
// because the tests compare the whole output as a vector. The port in the site origin is the one
// the tests start the site on.
std::vector<std::string> facts() {
    return {"version " + std::string(build_settings::VERSION), "platform linux-x86_64-folder",
            "application-id " + std::string(APP_ID), "site-origin http://localhost:3100",
            "update-endpoint https://localhost:3443/download/mac/latest.json"};
}

// Puts the facts before `steps`. With no steps it is the facts alone, which is what a check that
// fails at its first step prints.
std::vector<std::string> with_facts(std::vector<std::string> steps) {
    auto lines = facts();
    lines.insert(lines.end(), steps.begin(), steps.end());
    return lines;
}

TEST(SelfCheck, ItLoadsTheStartPageOffScreenBesideARunningInstanceWhichNeitherAnswersNorNotices) {
    auto work = harness::TempDir::make("pellwick-self-check");
    ASSERT_TRUE(work) << work.error();
    const fs::path folder = work->path() / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    auto program = start_installed(folder, work->path() / "program.log");
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(wait_for_apps(**site, 0)) << read_text(work->path() / "program.log");
    auto window = wait_for_window(program->pid(), "^Pellwick$", 30s);
    ASSERT_TRUE(window);
    // Taken once the running instance has loaded its page and shows its window, so its own
    // requests lie before the mark and what comes later can be blamed on the check.
    const size_t mark = (*site)->size();

    // A launch handed to the running instance would print nothing and exit at once.
    auto checked = self_check(folder, work->path());
    EXPECT_EQ(checked.status, 0) << checked.errors;
    EXPECT_EQ(checked.output,
              with_facts({"update-engine loaded", "web-extension loaded", "toolkit started",
                          "web-engine started", "start-page loaded"}))
        << checked.errors;
    // The start page's probe of the site never reached it.
    EXPECT_FALSE((*site)->wait_for([](const LogEntry& e) { return e.is_get("/login"); }, 2s, mark));
    // The running one goes on as it was: one process, its window, no new page.
    EXPECT_EQ(processes_running(folder / "pellwick"), std::vector<pid_t>{program->pid()});
    // Compared by window id, not just by count: a window closed and opened again would fail here
    // too.
    EXPECT_EQ(windows_named(program->pid(), "^Pellwick$"), std::vector<std::string>{*window});
    EXPECT_FALSE((*site)->wait_for([](const LogEntry& e) { return e.is_get("/apps"); }, 1s, mark));
    end_processes(folder / "pellwick");
}

// Each time in a fresh home: the check writes nothing of the user's (window state, support folder,
// caches) and asks the site for nothing.
TEST(VersionFlag, TheInstalledProgramSaysItsVersionWithoutADisplayOrABus) {
    auto work = harness::TempDir::make("pellwick-version");
    ASSERT_TRUE(work) << work.error();
    const fs::path folder = work->path() / "Pellwick";
    ASSERT_TRUE(install_folder(folder));
    // Only these three variables are taken out; the rest of the environment is inherited.
    const auto said =
        output_of({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                   "DBUS_SESSION_BUS_ADDRESS", (folder / "pellwick").string(), "--version"});
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, "Pellwick " + std::string(build_settings::VERSION) + "\n");
}

TEST(SelfCheck, WithoutADisplayItSkipsThePageAndAFolderMissingAPartFailsWithTheReason) {
    auto work = harness::TempDir::make("pellwick-self-check");
    ASSERT_TRUE(work) << work.error();
    auto site = harness::DevSite::start(DEVSITE_PATH, 3100);
    ASSERT_TRUE(site) << site.error();
    // What a row leaves out decides what is expected: a null `removed` keeps the folder whole, and
    // an empty `reason` means the check must succeed with nothing on standard error. `steps` holds
    // the lines printed up to the end or the failure.
    struct Row {
        const char* comment;
        std::vector<std::string> unset;
        const char* removed; // from the installed folder
        std::vector<std::string> steps;
        std::string reason; // standard error
    };
    const std::string folder_text = (work->path() / "Pellwick").string();
    // A skipped step is still a success, but a failed one ends the check. Without the engine no
    // step is printed; without the extension, the second step, "update-engine loaded" still is.
    // The last row shows that a missing display does not hide a missing part.
    const Row rows[] = {
        {"the whole folder, on the display",
         {},
         nullptr,
         {"update-engine loaded", "web-extension loaded", "toolkit started", "web-engine started",
          "start-page loaded"},
         ""},
        {"no display",
         {"DISPLAY", "WAYLAND_DISPLAY"},
         nullptr,
         {"update-engine loaded", "web-extension loaded", "toolkit skipped (no display)",
          "web-engine skipped (no display)", "start-page skipped (no display)"},
         ""},
        {"the update engine module removed from lib/",
         {},
         "lib/pellwick-update-engine.so",
         {},
         "pellwick --self-check: update-engine failed: cannot open the update engine " +
             folder_text + "/lib/pellwick-update-engine.so: No such file or directory\n"},
        {"the web extension removed, without a display too",
         {"DISPLAY", "WAYLAND_DISPLAY"},
         "web-extensions",
         {"update-engine loaded"},
         "pellwick --self-check: web-extension failed: cannot load " + folder_text +
             "/web-extensions/libpellwick-frames.so"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        const fs::path folder = work->path() / "Pellwick";
        // Each row begins with a whole folder, so the module removed for the third is back for the
        // fourth. On the first row there is nothing to remove, which is no error.
        fs::remove_all(folder);
        ASSERT_TRUE(install_folder(folder));
        // The part may be a single file, as the engine is, or a directory, as "web-extensions" is;
        // `remove_all` takes either.
        if (row.removed)
            fs::remove_all(folder / row.removed);
        const fs::path home = work->path() / "home";
        fs::remove_all(home);
        fs::create_directories(home);
        const size_t mark = (*site)->size();
        // The XDG variables are set beside HOME because inherited values would take precedence
        // over the folders under it and lead the check out of the fresh home.
        auto checked =
            self_check(folder, work->path(),
                       {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                        "XDG_DATA_HOME=" + (home / ".local/share").string(),
                        "XDG_CACHE_HOME=" + (home / ".cache").string()},
                       row.unset);
        EXPECT_EQ(checked.status, row.reason.empty() ? 0 : 1) << checked.errors;
        EXPECT_EQ(checked.output, with_facts(row.steps)) << checked.errors;
        // A failure is matched by its beginning only, so more detail may follow the path, as in
        // the last row, whose reason stops there.
        if (row.reason.empty())
            EXPECT_EQ(checked.errors, "");
        else
            EXPECT_TRUE(checked.errors.starts_with(row.reason)) << checked.errors;
        // The untouched home itself counts as the one entry. Its `.config`, `.local/share` and
        // `.cache` are not made beforehand, so creating even an empty one would raise the count.
        EXPECT_EQ(tree_of(home).size(), 1u) << "the check wrote in the home";
        // Any request at all fails the row, also where the start page was loaded.
        EXPECT_FALSE((*site)->wait_for([](const LogEntry&) { return true; }, 1s, mark));
    }
}

} // namespace
} // namespace pellwick::e2e
