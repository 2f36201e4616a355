// The file name a download is proposed under. The name comes from the server, so only its last
// component is used; a taken name gets a number, and a long one is cut to what the file system
// holds. The backend reserves the file (it knows the folder and the engine's partial files).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellwick::shell {

// The name of a download whose server suggests none that can be used.
inline constexpr std::string_view DOWNLOAD_FALLBACK_NAME = "download";

// The suggested name reduced to a plain file name: directories stripped, "." and ".." refused,
// empty gives DOWNLOAD_FALLBACK_NAME.
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
[[nodiscard]] std::string numbered_file_name(std::string_view name, unsigned n);

// `name` cut to at most `max_bytes` bytes, whole UTF-8 characters only, keeping its extension
// when the extension leaves room for the rest.
[[nodiscard]] std::string fit_file_name(std::string_view name, size_t max_bytes);

// The `attempt`th name tried for `name` in a folder whose names hold `max_bytes` bytes: the name
// itself first (0), then "name (1)", "name (2)", ...; the number goes on after the cut, so every
// candidate keeps it.
[[nodiscard]] std::string download_candidate_name(std::string_view name, unsigned attempt,
                                                  size_t max_bytes);

} // namespace pellwick::shell
