// Installing a verified update package: the gzip-compressed tar archive is unpacked beside the
// installed application folder and swapped into its place, so that the path always holds one
// complete folder. Plain functions on bytes and paths; no shell or network.
//
//   auto folder = installed_folder(executable_path());
//   if (folder) status = install_package(verified_bytes, *folder, {});
#pragma once

#include "shell/error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

// The folder an update replaces: the executable's directory, or the bundle three levels up when
// that directory's path contains "Contents/MacOS". Fails when a needed parent is missing.
[[nodiscard]] shell::Result<std::filesystem::path>
installed_folder(const std::filesystem::path& executable);

// "Pellwick.app" -> "Pellwick (previous version).app"; "pellwick" -> "pellwick (previous version)".
[[nodiscard]] std::string previous_version_name(std::string_view folder_name);

// Where the swap helper is looked for: beside the running program's executable.
inline constexpr std::string_view SWAP_HELPER_NAME = "pellwick-swap";

struct InstallOptions {
    // The user's temporary directory; empty means the system's.
    std::filesystem::path temp_dir;
    // The user's home folder, the second place the old folder may be left after a failure;
    // empty means the system's.
    std::filesystem::path home_dir;
    // Runs the authorised swap; "/usr/bin/pkexec" when empty.
    std::filesystem::path pkexec;
    // The swap helper run through pkexec; beside the running executable when empty.
    std::filesystem::path swap_helper;
    // Replaces renameat2(RENAME_EXCHANGE) when set; returns 0 or an errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> swap;
    // Replaces each plain rename of the two-step move when set; `step` is 1 or 2 for the two
    // moves and 3 for the move back. Returns 0 or an errno value.
    std::function<int(int step, const std::filesystem::path& from, const std::filesystem::path& to)>
        move;
    // When set, a replacement done without an administrator leaves the folder it replaced here
    // (a path that must not exist yet, on the same volume) instead of removing it.
    std::filesystem::path keep_replaced_at;
};

// Unpacks `package` (gzip + tar, one top-level directory that is dropped) and replaces
// `installed` with it. On failure the installed path holds the old folder again, or the error
// names where the old folder was left. Both temporary directories are removed except a backup
// that had to be kept. Blocks while an authorised replacement waits for the user.
[[nodiscard]] shell::Status install_package(std::span<const std::byte> package,
                                            const std::filesystem::path& installed,
                                            const InstallOptions& options = {});

// Extraction alone, into an existing empty directory: what install_package runs as its unpack
// step. Refuses any entry that would leave `destination` or is not a file, directory or link.
[[nodiscard]] shell::Status extract_package(std::span<const std::byte> package,
                                            const std::filesystem::path& destination);

} // namespace pellwick::updates
