// Where a download is written. The name comes from the server, so only its last component is
// used; the file is created here, exclusively, so an existing file is never replaced (WebKitGTK
// would delete an existing file at the destination when it refuses to overwrite it). A window's
// downloads (WebWindow::handle_download and its signal handlers) are carried out in downloads.cpp.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pellwick::gtk {

// The suggested name reduced to a plain file name: directories stripped, "." and ".." refused,
// empty gives "download".
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
[[nodiscard]] std::string numbered_file_name(std::string_view name, unsigned n);

// `name` cut to at most `max_bytes` bytes, whole UTF-8 characters only, keeping its extension
// when the extension leaves room for the rest.
[[nodiscard]] std::string fit_file_name(std::string_view name, size_t max_bytes);

// Creates a new, empty file in `folder` named `name`, or "name (1)", "name (2)", ... when taken,
// and returns its path. The folder is created when missing. A long name is shortened so that
// WebKit's partial file beside it ("<name>.wkdownload") fits the file system too.
[[nodiscard]] shell::Result<std::filesystem::path>
reserve_download_path(const std::filesystem::path& folder, std::string_view name);

// The user's download folder: the XDG download directory, else ~/Downloads.
[[nodiscard]] std::filesystem::path download_folder();

} // namespace pellwick::gtk
