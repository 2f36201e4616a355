// Installing a verified update package: the gzip-compressed tar archive is unpacked beside the
// installed application folder and swapped into its place, so that the path always holds one
// complete folder. Plain functions on bytes and paths; no shell or network.
//
//   auto folder = installed_folder(base::executable_path());   // folder/installed_folder.h
//   if (folder && check_installed_folder(*folder))
//       status = install_package(verified_bytes, *folder, {.program = "pellwick"});
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellwick::updates {

struct InstallOptions {
    // The executable's path relative to the installed folder; the package must hold a regular,
    // executable file there. Empty: not checked.
    std::string program;
    // The package's signature and version text, which the authorised helper checks again with
    // its own key before it writes anything.
    std::string signature;
    std::string version;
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
    // (a path that must not exist yet, on the same volume) instead of removing it. The swap helper
    // keeps it too, at the place it works out itself: beside the installed folder under its
    // previous-version name.
    std::filesystem::path keep_replaced_at;
    // When set, runs on the unpacked, checked and marked folder's `program` before anything is
    // replaced; a failure fails the installation with the folder untouched. `version` is the
    // signed one. The product's installer runs the program's own start check (start_check.h).
    std::function<shell::Status(const std::filesystem::path& program, std::string_view version)>
        start_check;
};

// Unpacks `package` (gzip + tar, one top-level directory that is dropped) and replaces
// `installed` with it. When the user may not replace the folder, the package goes to the swap
// helper through pkexec, which verifies and unpacks it again on its own. On failure the installed
// path holds the old folder again, or the error names where the old folder was left. Both
// temporary directories are removed except a backup that had to be kept. Blocks while an
// authorised replacement waits for the user.
[[nodiscard]] shell::Status install_package(std::span<const std::byte> package,
                                            const std::filesystem::path& installed,
                                            const InstallOptions& options = {});

} // namespace pellwick::updates
