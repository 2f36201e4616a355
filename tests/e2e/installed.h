// Helpers of the tests of the installed program: installing the build tree's folder, starting the
// program from it, and reading what it did.
#pragma once

#include "config/build_settings.h"
#include "devsite/harness.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellwick::e2e {

inline constexpr std::string_view APP_ID = build_settings::BUNDLE_IDENTIFIER;

// `cmake --install` of the build tree (or of `build`) into `folder`.
[[nodiscard]] bool install_folder(const std::filesystem::path& folder,
                                  const std::filesystem::path& build = PELLWICK_BUILD_DIR);
// Runs a command to its end (2 minutes at most) with NAME=VALUE entries added to the
// environment; its exit code, or -1 when it could not run or was ended.
[[nodiscard]] int run_command(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment = {});
// The folder's program, started as the desktop starts it (no arguments), its output to `log`,
// with NAME=VALUE entries added to the environment.
[[nodiscard]] std::expected<harness::Process, std::string>
start_installed(const std::filesystem::path& folder, const std::filesystem::path& log,
                const std::vector<std::string>& environment = {});
// The first request for the site's "/apps" page at log index `from` or later (60 s at most).
[[nodiscard]] std::optional<harness::LogEntry> wait_for_apps(const harness::DevSite& site,
                                                             size_t from);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
// The processes that run the executable at `path`.
[[nodiscard]] std::vector<pid_t> processes_running(const std::filesystem::path& path);
[[nodiscard]] inline int count_processes(const std::filesystem::path& path) {
    return int(processes_running(path).size());
}
// Ends them (a restarted program is no child of the test).
void end_processes(const std::filesystem::path& path);
// A command's standard output (it runs to its end, 2 minutes at most); nullopt when it failed.
[[nodiscard]] std::optional<std::string> output_of(const std::vector<std::string>& argv);

// Everything a folder holds, file by file: type, permission bits, link target and content.
[[nodiscard]] std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

// The local update server on port 3443 serving `root`, its log in `log`.
[[nodiscard]] std::expected<harness::Process, std::string>
start_update_server(const std::filesystem::path& root, const std::filesystem::path& log);

// The program's visible top-level windows named by the regular expression `name`.
[[nodiscard]] std::vector<std::string> windows_named(pid_t pid, const std::string& name);
// Waits (up to `limit`) for a visible window of `pid` named `name`; its X id.
[[nodiscard]] std::optional<std::string> wait_for_window(pid_t pid, const std::string& name,
                                                         std::chrono::seconds limit);
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};
[[nodiscard]] std::optional<Geometry> geometry_of(const std::string& window);
// Chooses an item of the window's menu bar with the keyboard, as a user without a mouse does:
// F10 opens the first menu; `downs` presses of Down reach the item; Return chooses it.
[[nodiscard]] bool choose_from_first_menu(const std::string& window, int downs);

} // namespace pellwick::e2e
