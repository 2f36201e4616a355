/*
 * Replaces a file by writing a temporary file next to it and renaming that over the old name. Both
 * entry points lead to one routine working relative to an open folder descriptor: one opens the
 * folder from a path, the other takes it from its caller. The order is fixed: owner, mode, bytes,
 * sync, close, rename, folder sync. A guard object removes the temporary file on any return before
 * the rename.
 */
#include "base/atomic_write.h"

#include "base/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pellwick::base {

using shell::Error;
using shell::fail;

namespace {

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A temporary file in the folder that is closed and removed unless it was handed over by a
// rename.
class TempFile {
public:
    // Takes ownership of `fd` but only borrows `folder`, which must stay open until the destructor
    // has run, because the unlink goes through it.
    TempFile(int folder, int fd, std::string name)
        : m_folder(folder), m_fd(fd), m_name(std::move(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_name.empty())
            ::unlinkat(m_folder, m_name.c_str(), 0);
    }

    int fd() const { return m_fd; }
    const std::string& name() const { return m_name; }
    [[nodiscard]] bool close() {
        // The member is cleared before closing, so the destructor can't close the same number
        // again, even when this close fails.
        int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }
    void renamed() { m_name.clear(); }

private:
    int m_folder;
    int m_fd;
    std::string m_name;
};

// A new file of a unique name beside `name`, private until its mode is set.
int create_beside(int folder, std::string_view name, std::string& temp_name) {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Only a name that is already taken leads to another try; any other failure returns at once
    // with errno set for the caller's message.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return -1;
        temp_name = std::string(name) + ".";
        // Subtracting one leaves out the terminating null, so there are 62 letters: a byte of 200
        // gives index 14, "O".
        for (unsigned char byte : random)
            temp_name += LETTERS[byte % (sizeof LETTERS - 1)];
        // O_EXCL makes the call fail if the name exists, even as a link, so an existing file is
        // never opened or overwritten.
        int fd = ::openat(folder, temp_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

shell::Status write_all(int fd, std::string_view bytes, std::string_view shown) {
    // write() may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
    // remaining 6. An interrupted call is repeated with nothing removed.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::io(errno_text("cannot write " + std::string(shown), errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// `shown` names the file in errors; `folder_shown` its folder.
shell::Status write_at(int folder, std::string_view name, std::string_view bytes,
                       std::optional<mode_t> mode, std::optional<Owner> owner,
                       const std::string& shown, const std::string& folder_shown) {
    std::string temp_name;
    int fd = create_beside(folder, name, temp_name);
    if (fd < 0)
        return fail(Error::io(errno_text("cannot create a file beside " + shown, errno)));
    // From here on the guard owns the descriptor and the name, so the error returns below need no
    // cleanup of their own.
    TempFile temp(folder, fd, std::move(temp_name));
    const std::string temp_shown =
        folder_shown.empty() ? temp.name() : folder_shown + "/" + temp.name();

    // The replacement keeps the read and write permissions of a regular file it replaces, never
    // its set-id or sticky bits. A link is replaced, not followed, so its target's mode says
    // nothing here: that, and a new file, stay private.
    if (!mode) {
        struct stat old_file {};
        mode = 0600;
        if (::fstatat(folder, std::string(name).c_str(), &old_file, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(old_file.st_mode))
            mode = old_file.st_mode & 0777;
    }
    // The owner is set before the mode because changing it can clear set-id bits, and because the
    // file should stay 0600 until it belongs to the right user. fchmod, unlike the mode given to
    // openat, is not narrowed by the umask.
    if (owner && ::fchown(temp.fd(), owner->uid, owner->gid) != 0)
        return fail(Error::io(errno_text("cannot set the owner of " + temp_shown, errno)));
    if (::fchmod(temp.fd(), *mode) != 0)
        return fail(Error::io(errno_text("cannot set the mode of " + temp_shown, errno)));

    if (auto written = write_all(temp.fd(), bytes, shown); !written)
        return written;
    // The data has to be on disk before the rename; otherwise a power loss could leave the final
    // name on an empty or partial file.
    if (::fsync(temp.fd()) != 0)
        return fail(Error::io(errno_text("cannot sync " + temp_shown, errno)));
    if (!temp.close())
        return fail(Error::io(errno_text("cannot close " + temp_shown, errno)));
    // Both names are in the same folder and so on one file system, which rename needs to swap them
    // in a single step.
    if (::renameat(folder, temp.name().c_str(), folder, std::string(name).c_str()) != 0)
        return fail(Error::io(errno_text("cannot replace " + shown, errno)));
    temp.renamed();
    // Without this the rename itself may not survive a power loss.
    if (::fsync(folder) != 0)
        return fail(Error::io(errno_text("cannot sync " + folder_shown, errno)));
    return {};
}

} // namespace

shell::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path dir = path.parent_path();
    // A bare name such as "state" has an empty parent path, which stands for the current
    // directory.
    OwnedFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail(Error::io(errno_text("cannot create a file beside " + path.string(), errno)));
    return write_at(folder.fd, path.filename().string(), bytes, std::nullopt, std::nullopt,
                    path.string(), dir.string());
}

shell::Status write_file_atomically_at(int folder, std::string_view name, std::string_view bytes,
                                       std::optional<mode_t> mode, std::optional<Owner> owner) {
    // A slash would let the name lead out of the folder the caller holds open, so "a/b" is
    // refused, as is an empty name.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return fail(Error::invalid("not a file name: " + std::string(name)));
    return write_at(folder, name, bytes, mode, owner, std::string(name), "its folder");
}

} // namespace pellwick::base
