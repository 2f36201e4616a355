// The macOS counterpart of the swap that needs an administrator (admin_swap.h): the shell
// command that swaps the folders, run as an AppleScript with administrator privileges. Pure
// functions that build what is run; built and tested on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellwick::updates {

// `text` in single quotes for a POSIX shell; an embedded ' is written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// macOS: the shell command that swaps `new_folder` (the extraction directory) with `installed`
// through renamex_np and, when the volume cannot swap, moves `installed` to `backup` and
// `new_folder` into its place, putting the backup back when that fails. Exits non-zero on failure.
[[nodiscard]] std::string authorised_swap_command(const std::filesystem::path& new_folder,
                                                  const std::filesystem::path& installed,
                                                  const std::filesystem::path& backup);

// macOS: `command` as an AppleScript that runs it with administrator privileges.
[[nodiscard]] std::string administrator_applescript(std::string_view command);

} // namespace pellwick::updates
