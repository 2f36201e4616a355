#include "updates/install/work_folders.h"

#include "base/fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellwick::updates {

namespace {

using Fd = base::OwnedFd;

constexpr std::string_view NAME_CHARACTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace

int remove_tree_at(int parent_fd, const char* name) {
    if (::unlinkat(parent_fd, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return errno == ENOENT ? 0 : errno;
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        if (int err = remove_tree_at(::dirfd(dir), entry->d_name); err && !result)
            result = err;
    }
    ::closedir(dir);
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && !result)
        result = errno;
    return result;
}

void sweep_stale_work_folders(int work_fd, uid_t owner) {
    int listing = ::dup(work_fd);
    if (listing < 0)
        return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    // Rewound: the descriptor shares its place in the folder with `work_fd`.
    ::rewinddir(dir);
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with(BACKUP_PREFIX) || name.starts_with(EXTRACT_PREFIX))
            stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) {
        struct stat st;
        if (::fstatat(work_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != owner)
            continue;
        Fd held(::openat(work_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0)
            continue; // a running installation's
        if (name.starts_with(BACKUP_PREFIX) &&
            ::fstatat(held.fd, BACKUP_NAME.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        (void)remove_tree_at(work_fd, name.c_str());
    }
}

std::expected<LockedFolder, int> make_locked_folder(int work_fd, std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return std::unexpected(errno);
        std::string name(prefix);
        for (unsigned char byte : random)
            name += NAME_CHARACTERS[byte % NAME_CHARACTERS.size()];
        if (::mkdirat(work_fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno);
        }
        int fd = ::openat(work_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (fd >= 0)
                ::close(fd);
            (void)::unlinkat(work_fd, name.c_str(), AT_REMOVEDIR);
            return std::unexpected(err);
        }
        return LockedFolder{std::move(name), fd};
    }
    return std::unexpected(EEXIST);
}

} // namespace pellwick::updates
