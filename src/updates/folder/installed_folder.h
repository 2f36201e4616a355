// Which folder is the program's own: the folder an update replaces (found by the platform's
// folder rule), the marker that makes it ours, the names of the folder an update keeps beside it,
// and putting back or removing a kept folder the user may not touch (through the swap helper).
//
//   auto folder = installed_folder(base::executable_path());
//   if (folder && check_installed_folder(*folder)) ...
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::updates {

// How the folder an update replaces is found from the executable.
enum class FolderRule {
    Linux, // the executable's own directory
    MacOS, // the bundle, when the executable lies in its Contents/MacOS folder
#ifdef __APPLE__
    Native = MacOS,
#else
    Native = Linux,
#endif
};

// The folder an update replaces: the executable's directory or, under the macOS rule, the bundle
// two levels above it when that directory's last two components are "Contents" and "MacOS".
// Fails when a needed parent is missing.
[[nodiscard]] shell::Result<std::filesystem::path>
installed_folder(const std::filesystem::path& executable, FolderRule rule = FolderRule::Native);

// The file `cmake --install` and every update leave in the program's own folder. An update
// replaces a folder only when it holds this file, so that a copied executable never makes its
// folder (~/.local/bin, say) the one replaced.
inline constexpr std::string_view FOLDER_MARKER = ".pellwick-folder";
// The marker's content: the application id, one line.
[[nodiscard]] std::string folder_marker_text();
// Whether `folder` is the program's own installed folder: it holds the marker as a regular file
// with the marker's content. The error names the folder and what is missing.
[[nodiscard]] shell::Status check_installed_folder(const std::filesystem::path& folder);

// "Pellwick.app" -> "Pellwick (previous version).app"; "pellwick" -> "pellwick (previous version)".
[[nodiscard]] std::string previous_version_name(std::string_view folder_name);
// The installed folder's name a kept folder's name was made from; nullopt for any other name.
[[nodiscard]] std::optional<std::string> installed_folder_name(std::string_view kept_name);

// The note the swap helper leaves, root's, in a folder it keeps: what replaced it and when. Only
// with it does the kept folder's own helper put that folder back.
inline constexpr std::string_view KEPT_NOTE = ".pellwick-kept";

// Where the swap helper is looked for: beside the running program's executable.
inline constexpr std::string_view SWAP_HELPER_NAME = "pellwick-swap";
// Stand-ins for the system calls of swap_into_place, for tests (an installation's options
// carry them).
struct SwapHooks {
    // Replaces renameat2(RENAME_EXCHANGE) when set; returns 0 or an errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> swap;
    // Replaces each plain rename of the two-step move when set; `step` is 1 or 2 for the two
    // moves and 3 for the move back. Returns 0 or an errno value.
    std::function<int(int step, const std::filesystem::path& from, const std::filesystem::path& to)>
        move;
};

// Replaces `installed` with the complete folder `fresh` beside it on the same volume: one atomic
// exchange, or (on a volume that cannot exchange) a move of `installed` to `backup` and of
// `fresh` into its place, moved back when that fails. Afterwards `fresh` or `backup` holds the
// old folder. Returns 0 or the errno value of the step that failed; EACCES or EPERM means that
// only the authorised path (the swap helper) can replace the folder. `hooks` supplies stand-ins
// for the exchange and the moves, when set.
[[nodiscard]] int swap_into_place(const std::filesystem::path& fresh,
                                  const std::filesystem::path& installed,
                                  const std::filesystem::path& backup, const SwapHooks& hooks = {});

// Puts the kept folder `kept` (beside the installed one, under its previous-version name) back in
// the installed folder's place with the kept folder's own swap helper run through `pkexec`
// ("/usr/bin/pkexec" when empty); the folder it replaces is removed. For a folder the user may
// not replace.
[[nodiscard]] shell::Status authorised_restore(const std::filesystem::path& kept,
                                               const std::filesystem::path& pkexec = {});

// Removes the kept folder `kept` that an authorised update left (root's, say) once the version
// that replaced it has proven itself: the installed folder's own helper (`pellwick-swap settle`)
// run through `pkexec` ("/usr/bin/pkexec" when empty), which the active user may run without a
// password and which never asks for one. A failure changes nothing that matters: the next
// authorised update's helper removes the folder instead. Blocks until the helper ends.
[[nodiscard]] shell::Status authorised_settle(const std::filesystem::path& kept,
                                              const std::filesystem::path& pkexec = {});

} // namespace pellwick::updates
