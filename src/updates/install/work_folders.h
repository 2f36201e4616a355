// The installation's work folders: private, locked temporary folders beside the installed folder,
// and the sweep that removes what a killed installation left there.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pellwick::updates {

// The names of the temporary folders an installation makes in its work folder.
inline constexpr std::string_view BACKUP_PREFIX = ".pellwick-backup-";
inline constexpr std::string_view EXTRACT_PREFIX = ".pellwick-update-";
// The old folder's name inside a backup work folder.
inline constexpr std::string_view BACKUP_NAME = "current_app";

// Removes the entry `name` of the folder open at `parent_fd` with all it holds, following no link.
[[nodiscard]] int remove_tree_at(int parent_fd, const char* name);

// Removes what killed installations left in the folder open at `work_fd`: the temporary folders
// of `owner` that no running installation holds (an installation locks its folders). A backup
// that holds an old folder is kept: it may be the only copy left.
void sweep_stale_work_folders(int work_fd, uid_t owner);

// Creates a temporary folder `prefix` + six random letters and digits in the folder open at
// `work_fd`, mode 0700, and locks it for this installation; its name and an open descriptor
// holding the lock, or an errno value.
struct LockedFolder {
    std::string name;
    int fd = -1;
};
[[nodiscard]] std::expected<LockedFolder, int> make_locked_folder(int work_fd,
                                                                  std::string_view prefix);

} // namespace pellwick::updates
