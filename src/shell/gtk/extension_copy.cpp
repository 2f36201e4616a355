/*
 * Gives a process a private, locked copy of a folder's files and picks the folder to copy from.
 * Each copy is a uniquely named directory under the user's runtime folder, and an flock on the
 * directory itself marks it as in use. The kernel drops that lock when its holder ends, even by a
 * crash, so the next call to copy_extensions can tell abandoned copies from live ones and delete
 * them.
 */
#include "shell/gtk/extension_copy.h"

#include "shell/gtk/gtk_app.h"

#include <fcntl.h>
#include <glib.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace pellwick::gtk {

namespace {

constexpr std::string_view EXTENSION_COPY_PREFIX = "web-extensions-";

// Copies left by processes that ended without removing theirs: no lock is held on them.
void remove_stale_extension_copies(const std::filesystem::path& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        if (!entry.path().filename().string().starts_with(EXTENSION_COPY_PREFIX))
            continue;
        // A symlink or plain file with the prefix fails to open here and is left alone.
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // LOCK_NB makes a copy still in use fail at once instead of blocking until its owner
        // exits.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            std::filesystem::remove_all(entry.path(), ec);
        ::close(fd);
    }
}

} // namespace

std::optional<std::filesystem::path> copy_extensions(const std::filesystem::path& source,
                                                     const std::string& application_id, int& lock) {
    std::error_code ec;
    auto parent = std::filesystem::path(g_get_user_runtime_dir()) / application_id;
    std::filesystem::create_directories(parent, ec);
    // Runs before this call's own directory exists, which would still be unlocked and look stale.
    remove_stale_extension_copies(parent);
    std::string name = (parent / EXTENSION_COPY_PREFIX).string() + "XXXXXX";
    // mkdtemp overwrites the six X's in place, so `name` holds the real path only afterwards.
    if (!::mkdtemp(name.data()))
        return std::nullopt;
    std::filesystem::path copy = name;
    // O_CLOEXEC keeps programs this process executes from inheriting the descriptor, which would
    // hold the lock after this process ends.
    int fd = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Remembers a failed copy, since later calls reset `ec`; after one failure no more files
        // are copied. Subfolders are skipped.
        bool copied = true;
        for (const auto& entry : std::filesystem::directory_iterator(source, ec))
            if (entry.is_regular_file(ec))
                copied = copied && std::filesystem::copy_file(entry.path(),
                                                              copy / entry.path().filename(), ec);
        if (copied && !ec) {
            // The descriptor stays open and passes to the caller: closing it gives up the lock. On
            // failure `lock` is left untouched.
            lock = fd;
            return copy;
        }
    }
    if (fd >= 0)
        ::close(fd);
    std::filesystem::remove_all(copy, ec);
    return std::nullopt;
}

// The folder beside the executable wins over the build tree's. It is also returned when it does
// not exist, if `beside_only` is set or no build path is configured, so callers must check the
// result.
std::filesystem::path web_extensions_dir(const std::filesystem::path& executable,
                                         bool beside_only) {
    std::error_code ec;
    auto beside = executable.parent_path() / "web-extensions";
    std::filesystem::path build_tree = PELLWICK_BUILD_WEB_EXTENSIONS_DIR;
    if (beside_only || std::filesystem::is_directory(beside, ec) || build_tree.empty())
        return beside;
    return build_tree;
}

} // namespace pellwick::gtk
