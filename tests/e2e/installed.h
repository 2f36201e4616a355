// Helpers of the tests of the installed program: installing the build tree's folder, starting the
// program from it, and reading what it did.
#pragma once

#include "config/build_settings.h"
#include "devsite/harness.h"

#include <expected>
#include <filesystem>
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
// The folder's program, started as the desktop starts it (no arguments), its output to `log`.
[[nodiscard]] std::expected<harness::Process, std::string>
start_installed(const std::filesystem::path& folder, const std::filesystem::path& log);
// The first request for the site's "/apps" page at log index `from` or later (60 s at most).
[[nodiscard]] std::optional<harness::LogEntry> wait_for_apps(const harness::DevSite& site,
                                                             size_t from);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
// How many processes run the executable at `path`.
[[nodiscard]] int count_processes(const std::filesystem::path& path);

} // namespace pellwick::e2e
