#include "base/atomic_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pellwick::files {

using shell::Error;
using shell::fail;

namespace {

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A temporary file that is closed and removed unless it was handed over by a rename.
class TempFile {
public:
    TempFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    [[nodiscard]] bool close() {
        int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }
    void renamed() { m_path.clear(); }

private:
    int m_fd;
    std::string m_path;
};

shell::Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::io(errno_text("cannot write " + path.string(), errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

shell::Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::io(errno_text("cannot open " + dir.string(), errno)));
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0)
        return fail(Error::io(errno_text("cannot sync " + dir.string(), error)));
    return {};
}

} // namespace

shell::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::string temp_path = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(Error::io(errno_text("cannot create a file beside " + path.string(), errno)));
    TempFile temp(fd, std::move(temp_path));

    // The replacement keeps the read and write permissions of a regular file it replaces, never
    // its set-id or sticky bits. A link is replaced, not followed, so its target's mode says
    // nothing here: that, and a new file, stay private.
    struct stat old_file {};
    mode_t mode = 0600;
    if (::lstat(path.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode))
        mode = old_file.st_mode & 0777;
    if (::fchmod(temp.fd(), mode) != 0)
        return fail(Error::io(errno_text("cannot set the mode of " + temp.path(), errno)));

    if (auto written = write_all(temp.fd(), bytes, path); !written)
        return written;
    if (::fsync(temp.fd()) != 0)
        return fail(Error::io(errno_text("cannot sync " + temp.path(), errno)));
    if (!temp.close())
        return fail(Error::io(errno_text("cannot close " + temp.path(), errno)));
    if (::rename(temp.path().c_str(), path.c_str()) != 0)
        return fail(Error::io(errno_text("cannot replace " + path.string(), errno)));
    temp.renamed();
    // Without this the rename itself may not survive a power loss.
    return sync_directory(path.parent_path());
}

} // namespace pellwick::files
