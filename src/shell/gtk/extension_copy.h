// This process's own copy of the web process's extension (see copy_extensions).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellwick::gtk {

// An update replaces the application folder while the program runs; a web process started after
// that (a new page, a crashed one restarted) would load the new version's extension, whose
// messages need not match this program's. So the web processes load a copy made before the first
// of them, in the user's runtime folder, locked while this process lives. The copy's path, and
// the lock through `lock`; nullopt (nothing left behind) when it cannot be made.
std::optional<std::filesystem::path> copy_extensions(const std::filesystem::path& source,
                                                     const std::string& application_id, int& lock);

} // namespace pellwick::gtk
