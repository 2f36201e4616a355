// Where a download is written, under the name shell/download_names.h gives it. The file is
// created here, exclusively, so an existing file is never replaced (WebKitGTK would delete an
// existing file at the destination when it refuses to overwrite it). A window's downloads
// (WebWindow::handle_download and its signal handlers) are carried out in downloads.cpp.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pellwick::gtk {

// Creates a new, empty file in `folder` named `name`, or "name (1)", "name (2)", ... when taken,
// and returns its path. The folder is created when missing. A long name is shortened so that
// WebKit's partial file beside it ("<name>.wkdownload") fits the file system too.
[[nodiscard]] shell::Result<std::filesystem::path>
reserve_download_path(const std::filesystem::path& folder, std::string_view name);

// The user's download folder: the XDG download directory, else ~/Downloads.
[[nodiscard]] std::filesystem::path download_folder();

} // namespace pellwick::gtk
