// Files the program keeps for itself (the window state, the update's records), replaced whole so
// that a kill or a power loss leaves the old text or the new one, never a mix.
//
//   if (auto written = base::write_file_atomically(dir / "kept-folder", text); !written)
//       log(written.error().message);
#pragma once

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace pellwick::base {

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a mix:
// a temporary file of a unique name in the same directory is written, synced and renamed over
// it, and the directory synced. The new file takes the permission bits (0777) of a regular file
// it replaces, else 0600. On failure the temporary file is removed and the old file is left as
// it was. Any thread; it blocks on the disk.
[[nodiscard]] shell::Status write_file_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes);

// The same in the folder open at `folder`, as `name` (a name, no path), for a caller that holds
// the folder open rather than trusting its path (the swap helper, as root). With `mode`, the new
// file has exactly those permission bits; with `owner`, that owner and group.
struct Owner {
    uid_t uid;
    gid_t gid;
};
[[nodiscard]] shell::Status write_file_atomically_at(int folder, std::string_view name,
                                                     std::string_view bytes,
                                                     std::optional<mode_t> mode = {},
                                                     std::optional<Owner> owner = {});

} // namespace pellwick::base
