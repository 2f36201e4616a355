#include "updates/install/installation.h"

#include "base/executable.h"
#include "base/fd.h"
#include "config/build_settings.h"
#include "updates/folder/admin_swap.h"
#include "updates/folder/installed_folder.h"
#include "updates/folder/pkexec_helper.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;

namespace {

constexpr std::string_view BACKUP_NAME = "current_app";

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

// --- extraction ---------------------------------------------------------------------------

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The entry's path below the dropped top-level directory, normalised ("" for the top-level
// directory itself), or an error when it is absolute or climbs with "..".
Result<std::string> inner_path(const char* archived) {
    if (!archived || !*archived)
        return fail(Error::invalid("an archive entry has no path"));
    std::string_view path(archived);
    if (path.front() == '/')
        return fail(Error::invalid("absolute path in the archive: " + std::string(path)));
    auto parts = split_path(path);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..")
            return fail(Error::invalid("\"..\" in an archive path: " + std::string(path)));
        if (i == 0 || parts[i].empty() || parts[i] == ".")
            continue;
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// A link target stays inside the folder when it is relative, its ".." steps come first and
// climb no higher than the link's own directory, and no ".." follows a name: after a name, the
// name might be a link itself and ".." would then leave from wherever that link points.
bool link_target_inside(std::string_view target, const std::string& link_path) {
    if (target.empty() || target.front() == '/')
        return false;
    size_t depth = 0;
    for (char c : link_path)
        depth += c == '/';
    size_t climbs = 0;
    bool named = false;
    for (auto part : split_path(target)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (named)
                return false;
            ++climbs;
        } else {
            named = true;
        }
    }
    return climbs <= depth;
}

bool under_symlink(const std::string& path, const std::unordered_set<std::string>& symlinks) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (symlinks.contains(path.substr(0, slash)))
            return true;
    return false;
}

Status archive_failure(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return fail(Error::invalid(what + (text ? ": " + std::string(text) : std::string())));
}

Status copy_data(archive* in, archive* out, uint64_t& written, uint64_t limit) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return {};
        if (r != ARCHIVE_OK)
            return archive_failure(in, "cannot read the archive");
        written += size;
        if (written > limit)
            return fail(Error::invalid("the package unpacks to more than " + std::to_string(limit) +
                                       " bytes"));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return archive_failure(out, "cannot write an unpacked file");
    }
}

ReadArchive open_package(std::span<const std::byte> package, Status& status) {
    ReadArchive in(archive_read_new());
    if (!in) {
        status = fail(Error::io("cannot start the unpacker"));
        return in;
    }
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        status = archive_failure(in.get(), "not a gzip-compressed tar archive");
    return in;
}

struct Survey {
    uint64_t bytes = 0;
    uint64_t entries = 0;
    uint64_t blocks = 0; // bytes rounded up to whole 4 KiB blocks, an entry at least one
    bool program_found = false;
};

// A pass over the archive that writes nothing: what unpacking it would take, and whether the
// last entry at `program` is a regular, executable file.
Result<Survey> survey(std::span<const std::byte> package, std::string_view program) {
    Status opened;
    ReadArchive in = open_package(package, opened);
    if (!opened)
        return fail(opened.error());
    const UnpackLimits limits = unpack_limits(package.size());
    Survey found;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            return found;
        if (r != ARCHIVE_OK)
            return fail(archive_failure(in.get(), "cannot read the archive").error());
        if (++found.entries > limits.entries)
            return fail(Error::invalid("the package holds more than " +
                                       std::to_string(limits.entries) + " entries"));
        const bool regular =
            archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
        if (regular) {
            const auto size = uint64_t(std::max<la_int64_t>(archive_entry_size(entry), 0));
            found.bytes += size;
            found.blocks += (size + 4095) / 4096 * 4096;
        }
        found.blocks += 4096;
        if (found.bytes > limits.bytes)
            return fail(Error::invalid("the package unpacks to more than " +
                                       std::to_string(limits.bytes) + " bytes"));
        if (!program.empty()) {
            auto path = inner_path(archive_entry_pathname(entry));
            if (path && *path == program)
                found.program_found = regular && (archive_entry_perm(entry) & 0111) != 0;
        }
        if (archive_read_data_skip(in.get()) != ARCHIVE_OK)
            return fail(archive_failure(in.get(), "cannot read the archive").error());
    }
}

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

constexpr std::string_view NAME_CHARACTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace

UnpackLimits unpack_limits(size_t package_size) {
    // A program folder compresses a few times over; a package of zeros a thousand times.
    constexpr uint64_t FACTOR = 32;
    constexpr uint64_t FLOOR = 64ull << 20;
    return {.bytes = std::max<uint64_t>(uint64_t(package_size) * FACTOR, FLOOR), .entries = 200000};
}

Status check_package(std::span<const std::byte> package, std::string_view program) {
    auto found = survey(package, program);
    if (!found)
        return fail(found.error());
    if (!program.empty() && !found->program_found)
        return fail(Error::invalid("the package is not a program for this system: it holds no "
                                   "executable file " +
                                   std::string(program)));
    return {};
}

Status check_program_at(int folder_fd, std::string_view program) {
    auto not_a_program = [&] {
        return fail(Error::invalid("the package is not a program for this system: it holds no "
                                   "executable file " +
                                   std::string(program)));
    };
    auto parts = split_path(program);
    if (program.empty() || program.front() == '/')
        return not_a_program();
    Fd current(::dup(folder_fd));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
            return not_a_program();
        Fd next(::openat(current.fd, std::string(parts[i]).c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return not_a_program();
        current = std::move(next);
    }
    struct stat st;
    const std::string last(parts.back());
    if (last.empty() || last == "." || last == ".." ||
        ::fstatat(current.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
        return not_a_program();
    return {};
}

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

Status extract_package(std::span<const std::byte> package, const fs::path& destination) {
    // What it takes, before anything is written: the limits and the destination's free space.
    auto needed = survey(package, {});
    if (!needed)
        return fail(needed.error());
    struct statvfs space;
    if (::statvfs(destination.c_str(), &space) == 0) {
        const uint64_t free_bytes = uint64_t(space.f_bavail) * space.f_frsize;
        if (needed->blocks > free_bytes)
            return fail(Error::io("not enough free space in " + destination.string() + ": " +
                                  std::to_string(needed->blocks) + " bytes needed, " +
                                  std::to_string(free_bytes) + " free"));
        if (space.f_files != 0 && needed->entries > space.f_favail)
            return fail(Error::io("not enough free inodes in " + destination.string()));
    }
    const UnpackLimits limits = unpack_limits(package.size());
    Status opened;
    ReadArchive in = open_package(package, opened);
    if (!opened)
        return opened;
    WriteArchive out(archive_write_disk_new());
    if (!out)
        return fail(Error::io("cannot start the unpacker"));
    // No owner restore: files belong to whoever installs, even root. No NOABSOLUTEPATHS: every
    // path handed over is absolute below the destination; relative-only is checked here.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    const std::string root = destination.string();
    std::unordered_set<std::string> symlinks;
    std::unordered_set<std::string> files;
    uint64_t written = 0;
    uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return archive_failure(in.get(), "cannot read the archive");
        if (++entries > limits.entries)
            return fail(Error::invalid("the package holds more than " +
                                       std::to_string(limits.entries) + " entries"));
        auto path = inner_path(archive_entry_pathname(entry));
        if (!path)
            return fail(path.error());
        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (path->empty()) {
            if (type == AE_IFDIR && !hardlink)
                continue; // the top-level directory itself
            return fail(Error::invalid("an archive entry lies outside the top-level directory"));
        }
        if (under_symlink(*path, symlinks))
            return fail(Error::invalid("an archive entry is written through a link: " + *path));
        if (archive_entry_mode(entry) & (S_ISUID | S_ISGID))
            return fail(Error::invalid("setuid or setgid file in the archive: " + *path));
        if (hardlink) {
            auto target = inner_path(hardlink);
            if (!target)
                return fail(target.error());
            if (!files.contains(*target))
                return fail(Error::invalid("a hard link to outside the archive's files: " + *path));
            archive_entry_set_hardlink(entry, (root + '/' + *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_target_inside(target, *path))
                return fail(Error::invalid("a link that points outside the folder: " + *path));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(Error::invalid("a device, FIFO or socket in the archive: " + *path));
        }
        // No other user may change the installed program.
        if (type != AE_IFLNK)
            archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t(022));
        archive_entry_set_pathname(entry, (root + '/' + *path).c_str());
        // A later entry replaces an earlier one at the same path.
        if (type == AE_IFLNK && !hardlink) {
            symlinks.insert(*path);
            files.erase(*path);
        } else {
            symlinks.erase(*path);
            if (type == AE_IFREG || hardlink)
                files.insert(*path);
            else
                files.erase(*path);
        }
        // The first refused entry ends the unpacking: libarchive would go on with the next one.
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return archive_failure(out.get(), "cannot unpack " + *path);
        if (auto copied = copy_data(in.get(), out.get(), written, limits.bytes); !copied)
            return copied;
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return archive_failure(out.get(), "cannot finish " + *path);
    }
    // Directory permissions and times are set at close.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return archive_failure(out.get(), "cannot finish unpacking");
    return {};
}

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
