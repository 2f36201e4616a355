// The program's own desktop entry: what makes the desktop hand the program its URL scheme's links.
// macOS registers an application's schemes when it is first started; here an installed folder
// started for the first time writes the user's entry itself, as its install-desktop-files does.
#pragma once

#include <filesystem>
#include <string>

namespace pellwick::gtk {

// Main thread, at start. When `executable` lies in its own application folder (`own_folder`, laid
// out by `cmake --install`: the program beside install-desktop-files and its own desktop entry)
// and no
// desktop entry of `app_id`, the user's or the system's, names this program or another program
// that exists, runs the folder's install-desktop-files for the user in the background. Never
// fails: a failure is written to standard error.
void register_desktop_entry(const std::filesystem::path& executable, bool own_folder,
                            const std::string& app_id) noexcept;

} // namespace pellwick::gtk
