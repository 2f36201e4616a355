// The macOS folder rule (FolderRule::MacOS): a program in an application bundle is replaced with
// its bundle. Pure; built and tested on every platform.
#pragma once

#include <filesystem>

namespace pellwick::updates {

// Whether `folder`, the executable's own, is a bundle's Contents/MacOS: its last two components
// are "Contents" and "MacOS", and the folder an update replaces is then two levels above it.
[[nodiscard]] bool is_bundle_program_folder(const std::filesystem::path& folder);

} // namespace pellwick::updates
