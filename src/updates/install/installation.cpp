#include "updates/install/installation.h"

#include "base/executable.h"
#include "base/fd.h"
#include "config/build_settings.h"
#include "updates/folder/admin_swap.h"
#include "updates/folder/installed_folder.h"
#include "updates/folder/pkexec_helper.h"
#include "updates/install/archive.h"
#include "updates/install/work_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;

namespace {

Error io_error(const std::string& what, int err) {
    return Error::io(what + ": " + std::strerror(err));
}

bool permission_denied(int err) {
    // EPERM is what a sticky folder answers to a rename by someone else: the same remedy applies.
    return err == EACCES || err == EPERM;
}

bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

using Fd = base::OwnedFd;

fs::path beside_executable(std::string_view name) {
    // An empty path's parent is empty: the bare name, as before.
    return base::executable_path().parent_path() / name;
}

fs::path home_folder(const InstallOptions& options) {
    if (!options.home_dir.empty())
        return options.home_dir;
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_dir;
    return {};
}

// The marker in the unpacked folder open at `folder_fd`, replacing any file of that name.
Status write_marker_at(int folder_fd) {
    struct stat st;
    if (::fstatat(folder_fd, FOLDER_MARKER.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(Error::invalid("the package's " + std::string(FOLDER_MARKER) +
                                       " is not a regular file"));
        if (::unlinkat(folder_fd, FOLDER_MARKER.data(), 0) != 0)
            return fail(io_error("cannot replace the folder's marker", errno));
    }
    Fd marker(::openat(folder_fd, FOLDER_MARKER.data(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!marker)
        return fail(io_error("cannot write the folder's marker", errno));
    const std::string text = folder_marker_text();
    if (::write(marker.fd, text.data(), text.size()) != ssize_t(text.size()))
        return fail(io_error("cannot write the folder's marker", errno));
    return {};
}

// --- the install --------------------------------------------------------------------------

class Installation {
public:
    Installation(const fs::path& installed, const InstallOptions& options)
        : m_installed(installed), m_options(options) {}
    ~Installation() {
        std::error_code ignored;
        if (!m_extract_dir.empty())
            fs::remove_all(m_extract_dir, ignored);
        if (!m_backup_dir.empty() && !m_keep_backup)
            fs::remove_all(m_backup_dir, ignored);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    Status run(std::span<const std::byte> package);

private:
    // The temporary folders in a work directory on the installed folder's volume. Answers false
    // when the user may create them nowhere there, so only the authorised path is left.
    Result<bool> make_work_folders(dev_t device);
    Status authorised_replacement(std::span<const std::byte> package);
    // After a failed replacement: the error to report, naming where the old folder was left.
    Error recover(Error failure);

    fs::path backup() const { return m_backup_dir / BACKUP_NAME; }

    fs::path m_installed;
    const InstallOptions& m_options;
    fs::path m_backup_dir;
    fs::path m_extract_dir;
    // Held until the folders are gone: a sweep by a later installation leaves them alone.
    Fd m_backup_lock;
    Fd m_extract_lock;
    bool m_keep_backup = false;
    fs::path m_replaced; // where the old folder is after a replacement of this process's own
};

Result<bool> Installation::make_work_folders(dev_t device) {
    std::error_code ec;
    fs::path temp = m_options.temp_dir.empty() ? fs::temp_directory_path(ec) : m_options.temp_dir;
    bool denied = false;
    int other = 0;
    fs::path other_place;
    for (const fs::path& candidate : {temp, m_installed.parent_path()}) {
        struct stat st;
        if (candidate.empty() || ::stat(candidate.c_str(), &st) != 0 || st.st_dev != device)
            continue;
        // Canonical, so that no link in the prefix trips the unpacker's link checks.
        auto work = fs::canonical(candidate, ec);
        if (ec)
            continue;
        Fd work_fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!work_fd)
            continue;
        sweep_stale_work_folders(work_fd.fd, ::getuid());
        auto backup = make_locked_folder(work_fd.fd, BACKUP_PREFIX);
        if (!backup) {
            denied = denied || permission_denied(backup.error());
            other = backup.error();
            other_place = work;
            continue;
        }
        m_backup_dir = work / backup->name;
        m_backup_lock = Fd(backup->fd);
        auto extract = make_locked_folder(work_fd.fd, EXTRACT_PREFIX);
        if (!extract)
            return fail(
                io_error("cannot create a temporary folder in " + work.string(), extract.error()));
        m_extract_dir = work / extract->name;
        m_extract_lock = Fd(extract->fd);
        return true;
    }
    if (denied)
        return false;
    if (other)
        return fail(io_error("cannot create a temporary folder in " + other_place.string(), other));
    return fail(Error::io("no temporary folder on the volume of " + m_installed.string()));
}

Status Installation::authorised_replacement(std::span<const std::byte> package) {
    fs::path pkexec = m_options.pkexec.empty() ? fs::path(DEFAULT_PKEXEC) : m_options.pkexec;
    fs::path helper =
        m_options.swap_helper.empty() ? beside_executable(SWAP_HELPER_NAME) : m_options.swap_helper;
    auto ran = run_with_input(pkexec_swap_arguments(pkexec, helper, m_options.version,
                                                    !m_options.keep_replaced_at.empty()),
                              authorised_swap_input(m_options.signature, package));
    if (ran && authorised_swap_succeeded(ran->status, ran->output))
        return {};
    return fail(recover(Error::denied(helper_failure(ran))));
}

Error Installation::recover(Error failure) {
    if (m_backup_dir.empty() || exists_no_follow(m_installed) || !exists_no_follow(backup()))
        return failure;
    const std::string name = previous_version_name(m_installed.filename().string());
    for (const fs::path& folder : {m_installed.parent_path(), home_folder(m_options)}) {
        if (folder.empty())
            continue;
        fs::path target = folder / name;
        int r = ::renameat2(AT_FDCWD, backup().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL && !exists_no_follow(target))
            r = ::rename(backup().c_str(), target.c_str()); // a volume without NOREPLACE
        if (r == 0) {
            failure.message +=
                "; the previous version was not restored and is at " + target.string();
            return failure;
        }
    }
    m_keep_backup = true;
    failure.message += "; the previous version was not restored and is at " + backup().string();
    return failure;
}

Status Installation::run(std::span<const std::byte> package) {
    // 1. The installed folder's volume; the folder must be the program's own.
    struct stat st;
    if (::lstat(m_installed.c_str(), &st) != 0)
        return fail(io_error("cannot read " + m_installed.string(), errno));
    if (!S_ISDIR(st.st_mode))
        return fail(Error::invalid("not an installed folder: " + m_installed.string()));
    if (auto own = check_installed_folder(m_installed); !own)
        return own;
    // A package that is no program, or too large, fails before anything is written or asked.
    if (auto checked = check_package(package, m_options.program); !checked)
        return checked;
    // 2, 3. Private temporary folders on that volume, so that the replacement is a rename.
    auto made = make_work_folders(st.st_dev);
    if (!made)
        return fail(made.error());
    if (!*made)
        return authorised_replacement(package);
    // 4. Unpack; the installed folder is not touched yet.
    if (auto unpacked = extract_package(package, m_extract_dir); !unpacked)
        return unpacked;
    if (!m_options.program.empty())
        if (auto program = check_program_at(m_extract_lock.fd, m_options.program); !program)
            return program;
    if (auto marked = write_marker_at(m_extract_lock.fd); !marked)
        return marked;
    // 5.
    if (::fchmod(m_extract_lock.fd, 0755) != 0)
        return fail(io_error("cannot set the new folder's permissions", errno));
    // A release that cannot start is never put in place: it would be what every later start runs.
    if (m_options.start_check && !m_options.program.empty())
        if (auto passed =
                m_options.start_check(m_extract_dir / m_options.program, m_options.version);
            !passed)
            return passed;
    // 6-8. One atomic swap, or the two-step move where the volume cannot swap.
    if (int err = swap_into_place(m_extract_dir, m_installed, backup(),
                                  SwapHooks{m_options.swap, m_options.move});
        err != 0) {
        if (!permission_denied(err))
            return fail(recover(io_error("cannot move the new version into place", err)));
        // 9.
        if (auto replaced = authorised_replacement(package); !replaced)
            return replaced;
    } else {
        m_replaced = exists_no_follow(m_extract_dir) ? m_extract_dir : backup();
    }
    if (!m_options.keep_replaced_at.empty() && !m_replaced.empty())
        (void)::renameat2(AT_FDCWD, m_replaced.c_str(), AT_FDCWD,
                          m_options.keep_replaced_at.c_str(), RENAME_NOREPLACE);
    // 10. Tell the desktop the folder changed; the old folder goes with the temporary folders.
    (void)::utimensat(AT_FDCWD, m_installed.c_str(), nullptr, 0);
    return {};
}

} // namespace

Status install_package(std::span<const std::byte> package, const fs::path& installed,
                       const InstallOptions& options) {
    std::error_code ec;
    fs::path absolute = fs::absolute(installed, ec);
    if (ec || absolute.filename().empty())
        return fail(Error::invalid("not an installed folder: " + installed.string()));
    Installation installation(absolute, options);
    return installation.run(package);
}

} // namespace pellwick::updates
