/*
 * Replaces an installed folder with the content of a gzip-compressed tar package. install_package
 * hands an absolute path to an Installation, whose run unpacks into a private folder on the
 * installed folder's volume and only then swaps the result in. Where an exchange is not possible
 * it uses two renames, and where permission is denied it runs an authorised helper. The
 * Installation owns its temporary folders and deletes them when it ends, so recover first moves an
 * old folder that could not be put back out of them, or marks it to be kept.
 */
#include "updates/install.h"

#include "updates/authorised_swap.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;

namespace {

constexpr std::string_view BACKUP_PREFIX = ".pellwick-backup-";
constexpr std::string_view EXTRACT_PREFIX = ".pellwick-update-";
constexpr std::string_view BACKUP_NAME = "current_app";
constexpr std::string_view DEFAULT_PKEXEC = "/usr/bin/pkexec";

Error io_error(const std::string& what, int err) {
    return Error::io(what + ": " + std::strerror(err));
}

bool permission_denied(int err) {
    // EPERM is what a sticky folder answers to a rename by someone else: the same remedy applies.
    return err == EACCES || err == EPERM;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing. An lstat that
// fails for whatever reason counts as absent.
bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// --- extraction ---------------------------------------------------------------------------

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;

// Empty parts are kept, so the callers must skip them: "a//b/" gives "a", "", "b" and "", and an
// empty path gives one empty part. The parts are views into the caller's text and must not outlive
// it.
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
        // Tested before the first part is dropped, so a path that begins with ".." is refused too.
        if (parts[i] == "..")
            return fail(Error::invalid("\"..\" in an archive path: " + std::string(path)));
        // The first part is the top-level directory and goes whatever its name is.
        // "Pellwick/./bin//tool" becomes "bin/tool", and "Pellwick/" becomes "".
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
    // The slashes in the link's path give the number of folders it lies below the root. A link at
    // "bin/tool" has depth 1, so "../lib/tool" with one climb is accepted and "../../tool" with
    // two is refused.
    size_t depth = 0;
    for (char c : link_path)
        depth += c == '/';
    size_t climbs = 0;
    bool named = false;
    for (auto part : split_path(target)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // "lib/../x" is refused even though it looks harmless, because "lib" may be a link
            // that leads elsewhere.
            if (named)
                return false;
            ++climbs;
        } else {
            named = true;
        }
    }
    return climbs <= depth;
}

// Tests each proper parent but not the path itself: for "a/b/c" these are "a" and "a/b". An entry
// may therefore replace a link, but not pass through one. Paths must come from inner_path, since
// the set holds that normalised form.
bool under_symlink(const std::string& path, const std::unordered_set<std::string>& symlinks) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (symlinks.contains(path.substr(0, slash)))
            return true;
    return false;
}

Status archive_failure(archive* a, const std::string& what) {
    // libarchive may have no text for the error, and building a string from null must be avoided.
    const char* text = archive_error_string(a);
    return fail(Error::invalid(what + (text ? ": " + std::string(text) : std::string())));
}

Status copy_data(archive* in, archive* out) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Each block comes with its offset in the file, which is passed on so that the gaps of a
        // sparse file stay gaps. An entry without data reports the end at once.
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return {};
        // Warnings count as failures too, so a doubtful read ends the unpacking.
        if (r != ARCHIVE_OK)
            return archive_failure(in, "cannot read the archive");
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return archive_failure(out, "cannot write an unpacked file");
    }
}

// --- running the authorised swap ----------------------------------------------------------

struct Ran {
    int status = -1; // the exit status, -1 when it did not exit normally
    std::string output;
};

// Waits for the program to end and returns what it wrote to standard output. A program that runs
// and fails is still a result. Only a failed pipe or start is an error.
Result<Ran> run_capturing(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(io_error("cannot make a pipe", errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 survives the exec, while both original pipe ends close there
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer. The other pointers lead
    // into `arguments`, which outlives the call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        return fail(io_error("cannot run " + arguments[0], err));
    }
    Ran ran;
    char buffer[4096];
    for (;;) {
        // The output is read to its end before waitpid, because a child blocked on a full pipe
        // would never exit.
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0)
            ran.output.append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal keeps the status -1, which no normal exit can give.
    if (WIFEXITED(wstatus))
        ran.status = WEXITSTATUS(wstatus);
    return ran;
}

fs::path beside_executable(std::string_view name) {
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the bare name is returned without a folder.
    return ec ? fs::path(name) : executable.parent_path() / name;
}

// The option wins, then a non-empty HOME, then the user database. An empty path means that no home
// is known, and recover then skips it.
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

// --- the install --------------------------------------------------------------------------

class Installation {
public:
    Installation(const fs::path& installed, const InstallOptions& options)
        : m_installed(installed), m_options(options) {}
    // After an exchange the extract folder holds the old version, so this is also what removes the
    // replaced folder. If that folder was renamed away, there is nothing left at the path to
    // remove. Errors are ignored because the outcome is already decided.
    ~Installation() {
        std::error_code ignored;
        if (!m_extract_dir.empty())
            fs::remove_all(m_extract_dir, ignored);
        // Holds the only copy of the old version when recover found no other place for it, hence
        // the flag.
        if (!m_backup_dir.empty() && !m_keep_backup)
            fs::remove_all(m_backup_dir, ignored);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    Status run(std::span<const std::byte> package);

private:
    // The methods work on shared state in the order set by run: both private folders must exist
    // before a swap, a move or a recovery uses them.
    Result<fs::path> work_directory(dev_t device) const;
    Result<fs::path> private_directory(const fs::path& work, std::string_view prefix) const;
    int swap(const fs::path& from, const fs::path& to) const;
    int move(int step, const fs::path& from, const fs::path& to) const;
    int two_step_move() const;
    Status authorised_replacement();
    // After a failed replacement: the error to report, naming where the old folder was left.
    Error recover(Error failure);

    fs::path backup() const { return m_backup_dir / BACKUP_NAME; }

    fs::path m_installed;
    // A reference, so the options must outlive this object.
    const InstallOptions& m_options;
    fs::path m_backup_dir;
    fs::path m_extract_dir;
    // Set by recover alone, as its last resort.
    bool m_keep_backup = false;
    // Stays empty when the authorised helper did the replacement.
    fs::path m_replaced; // where the old folder is after a replacement of this process's own
};

// A rename cannot cross volumes, so a candidate counts only if its device number equals that of
// the installed folder. The temporary folder is tried first, then the installed folder's parent.
Result<fs::path> Installation::work_directory(dev_t device) const {
    std::error_code ec;
    // If the system's temporary folder cannot be determined, `temp` is empty and the loop passes
    // over it.
    fs::path temp = m_options.temp_dir.empty() ? fs::temp_directory_path(ec) : m_options.temp_dir;
    for (const fs::path& candidate : {temp, m_installed.parent_path()}) {
        struct stat st;
        if (candidate.empty() || ::stat(candidate.c_str(), &st) != 0 || st.st_dev != device)
            continue;
        // Canonical, so that no link in the prefix trips the unpacker's link checks.
        auto canonical = fs::canonical(candidate, ec);
        if (!ec)
            return canonical;
    }
    return fail(Error::io("no temporary folder on the volume of " + m_installed.string()));
}

Result<fs::path> Installation::private_directory(const fs::path& work,
                                                 std::string_view prefix) const {
    // mkdtemp: six random letters and digits, mode 0700.
    std::string pattern = (work / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so `pattern` then holds the real path. The 0700 mode
    // keeps other users out during unpacking, and is why run sets the unpacked folder to 0755
    // before it is swapped in.
    if (!::mkdtemp(pattern.data()))
        return fail(io_error("cannot create a temporary folder in " + work.string(), errno));
    return fs::path(pattern);
}

// Returns 0 or an errno value, never -1, because run chooses the next attempt by that value.
int Installation::swap(const fs::path& from, const fs::path& to) const {
    if (m_options.swap)
        return m_options.swap(from, to);
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                           : errno;
}

int Installation::move(int step, const fs::path& from, const fs::path& to) const {
    if (m_options.move)
        return m_options.move(step, from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The installed path is empty between the first and second move. If the second fails, the third
// tries to restore it, and the caller still gets the second move's error.
int Installation::two_step_move() const {
    if (int err = move(1, m_installed, backup()))
        return err;
    if (int err = move(2, m_extract_dir, m_installed)) {
        (void)move(3, backup(), m_installed); // a failed move back is left to the recovery
        return err;
    }
    return 0;
}

Status Installation::authorised_replacement() {
    fs::path pkexec = m_options.pkexec.empty() ? fs::path(DEFAULT_PKEXEC) : m_options.pkexec;
    fs::path helper =
        m_options.swap_helper.empty() ? beside_executable(SWAP_HELPER_NAME) : m_options.swap_helper;
    auto ran =
        run_capturing(pkexec_swap_arguments(pkexec, helper, m_extract_dir, m_installed, backup()));
    // Exit status and output are judged together, and a helper that could not be started takes the
    // same failure path.
    if (ran && authorised_swap_succeeded(ran->status, ran->output))
        return {};
    return fail(recover(Error::denied(ran ? "the authorised replacement was refused or failed"
                                          : ran.error().message)));
}

Error Installation::recover(Error failure) {
    // There is something to rescue only when the installed path is empty and the backup exists. In
    // the other cases the error passes through unchanged.
    if (exists_no_follow(m_installed) || !exists_no_follow(backup()))
        return failure;
    const std::string name = previous_version_name(m_installed.filename().string());
    // The installed folder's parent comes first, so that the old version stays beside its former
    // place. The home folder comes second, and a rename to it fails if it lies on another volume.
    for (const fs::path& folder : {m_installed.parent_path(), home_folder(m_options)}) {
        if (folder.empty())
            continue;
        fs::path target = folder / name;
        // RENAME_NOREPLACE keeps a version that already lies under this name from being
        // overwritten. The loop then tries the next folder.
        int r = ::renameat2(AT_FDCWD, backup().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        // EINVAL means that the file system does not know the flag. A plain rename is then used,
        // but only after looking that the target is free.
        if (r != 0 && errno == EINVAL && !exists_no_follow(target))
            r = ::rename(backup().c_str(), target.c_str()); // a volume without NOREPLACE
        if (r == 0) {
            failure.message +=
                "; the previous version was not restored and is at " + target.string();
            return failure;
        }
    }
    // Both places failed, so the old version stays in the temporary backup folder, which the
    // destructor must now leave alone.
    m_keep_backup = true;
    failure.message += "; the previous version was not restored and is at " + backup().string();
    return failure;
}

// Everything that can fail without touching the installed folder comes before the swap, so an
// unreadable package or a full disk leaves the old version in place.
Status Installation::run(std::span<const std::byte> package) {
    // 1. The installed folder's volume.
    struct stat st;
    // lstat gives the volume of the name itself. The later renames also act on that name and do
    // not follow a final link.
    if (::lstat(m_installed.c_str(), &st) != 0)
        return fail(io_error("cannot read " + m_installed.string(), errno));
    // 2. A work directory on that volume, so that the replacement is a rename.
    auto work = work_directory(st.st_dev);
    if (!work)
        return fail(work.error());
    // 3. Private temporary folders.
    auto backup_dir = private_directory(*work, BACKUP_PREFIX);
    if (!backup_dir)
        return fail(backup_dir.error());
    // Stored as soon as it is created, so that the destructor removes it if a later step returns
    // early.
    m_backup_dir = *backup_dir;
    auto extract_dir = private_directory(*work, EXTRACT_PREFIX);
    if (!extract_dir)
        return fail(extract_dir.error());
    m_extract_dir = *extract_dir;
    // 4. Unpack; the installed folder is not touched yet.
    if (auto unpacked = extract_package(package, m_extract_dir); !unpacked)
        return unpacked;
    // 5.
    if (::chmod(m_extract_dir.c_str(), 0755) != 0)
        return fail(io_error("cannot set the new folder's permissions", errno));
    // 6. One atomic swap: the path holds the old folder or the new one, never neither.
    if (int err = swap(m_extract_dir, m_installed); err == 0) {
        // The exchange put the old folder where the new one had been unpacked.
        m_replaced = m_extract_dir;
    } else {
        // Plain renames need the same rights on the same folders, so they are not tried after a
        // refusal.
        if (permission_denied(err)) {
            if (auto replaced = authorised_replacement(); !replaced)
                return replaced;
        } else if (int moved = two_step_move(); moved != 0) {
            // 7, 8. A volume that cannot swap: move aside, move in, move back on failure.
            if (!permission_denied(moved))
                return fail(recover(io_error("cannot move the new version into place", moved)));
            // The exchange was not possible and a plain move was then refused permission, so the
            // helper gets the same three paths.
            if (auto replaced = authorised_replacement(); !replaced)
                return replaced;
        } else {
            // Here the first move put the old folder into the backup folder, not the extract
            // folder.
            m_replaced = backup();
        }
    }
    // The old folder is kept only if this process replaced it and a place was named. The result is
    // ignored: if the rename fails, for instance because the target exists, the old folder is
    // deleted with the temporary ones and the update still counts as done.
    if (!m_options.keep_replaced_at.empty() && !m_replaced.empty())
        (void)::renameat2(AT_FDCWD, m_replaced.c_str(), AT_FDCWD,
                          m_options.keep_replaced_at.c_str(), RENAME_NOREPLACE);
    // 10. Tell the desktop the folder changed; the old folder goes with the temporary folders.
    (void)::utimensat(AT_FDCWD, m_installed.c_str(), nullptr, 0);
    return {};
}

} // namespace

Result<fs::path> installed_folder(const fs::path& executable) {
    auto up = [](const fs::path& path) -> std::optional<fs::path> {
        // parent_path of the root is the root again, so equality marks the top of an absolute
        // path.
        if (!path.has_parent_path() || path.parent_path() == path)
            return std::nullopt;
        return path.parent_path();
    };
    auto folder = up(executable);
    if (folder && folder->string().find("Contents/MacOS") != std::string::npos) {
        folder = up(*folder);
        if (folder)
            folder = up(*folder);
    }
    if (!folder)
        return fail(Error::not_found("no installed folder above " + executable.string()));
    return *folder;
}

std::string previous_version_name(std::string_view folder_name) {
    constexpr std::string_view SUFFIX = " (previous version)";
    // Searching from the end makes only the last extension follow the suffix: "Pellwick-1.2.app"
    // becomes "Pellwick-1.2 (previous version).app".
    auto dot = folder_name.rfind('.');
    // A leading dot names a hidden folder, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return std::string(folder_name) + std::string(SUFFIX);
    return std::string(folder_name.substr(0, dot)) + std::string(SUFFIX) +
           std::string(folder_name.substr(dot));
}

// Checks each entry before writing it, so a refusal halfway leaves the earlier entries in
// `destination`. Clearing them away is up to the caller, and run does it through the destructor.
Status extract_package(std::span<const std::byte> package, const fs::path& destination) {
    ReadArchive in(archive_read_new());
    WriteArchive out(archive_write_disk_new());
    if (!in || !out)
        return fail(Error::io("cannot start the unpacker"));
    // Only these two readers are enabled, so other compressions and archive formats are not
    // recognised.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // No owner restore: files belong to whoever installs, even root. No NOABSOLUTEPATHS: every
    // path handed over is absolute below the destination; relative-only is checked here.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    // libarchive reads straight from the caller's memory, so `package` must stay valid until the
    // loop ends.
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        return archive_failure(in.get(), "not a gzip-compressed tar archive");

    const std::string root = destination.string();
    // Both sets hold normalised paths of entries accepted so far: links, which nothing may be
    // written through, and files, which a hard link may name.
    std::unordered_set<std::string> symlinks;
    std::unordered_set<std::string> files;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return archive_failure(in.get(), "cannot read the archive");
        auto path = inner_path(archive_entry_pathname(entry));
        if (!path)
            return fail(path.error());
        const mode_t type = archive_entry_filetype(entry);
        // A hard link is recognised by its target and not by the file type, so it is asked for
        // separately and tested before the type below.
        const char* hardlink = archive_entry_hardlink(entry);
        if (path->empty()) {
            // A directory needs no entry here because `destination` already stands for it. Any
            // other kind at this place would replace the root itself.
            if (type == AE_IFDIR && !hardlink)
                continue; // the top-level directory itself
            return fail(Error::invalid("an archive entry lies outside the top-level directory"));
        }
        if (under_symlink(*path, symlinks))
            return fail(Error::invalid("an archive entry is written through a link: " + *path));
        if (archive_entry_mode(entry) & (S_ISUID | S_ISGID))
            return fail(Error::invalid("setuid or setgid file in the archive: " + *path));
        if (hardlink) {
            // The target is an archive path as well, so it loses its top-level directory the same
            // way: "Pellwick/bin/tool" is looked up as "bin/tool".
            auto target = inner_path(hardlink);
            if (!target)
                return fail(target.error());
            // The target must have come earlier in the archive, so a link to a later entry is
            // refused.
            if (!files.contains(*target))
                return fail(Error::invalid("a hard link to outside the archive's files: " + *path));
            // Made absolute because a relative target would be looked up from the current
            // directory.
            archive_entry_set_hardlink(entry, (root + '/' + *target).c_str());
        } else if (type == AE_IFLNK) {
            // A symbolic link's target is checked but left as written, so it still works once the
            // folder is moved into place.
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_target_inside(target, *path))
                return fail(Error::invalid("a link that points outside the folder: " + *path));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(Error::invalid("a device, FIFO or socket in the archive: " + *path));
        }
        archive_entry_set_pathname(entry, (root + '/' + *path).c_str());
        // A later entry replaces an earlier one at the same path.
        if (type == AE_IFLNK && !hardlink) {
            // The sets follow what now lies at the path. If a link "lib" is replaced by a
            // directory "lib", a later "lib/x" is no longer refused as written through a link.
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
        if (auto copied = copy_data(in.get(), out.get()); !copied)
            return copied;
        // Finishing can still report an error for this entry, which would otherwise be missed.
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
    // A path that ends in a slash, the root included, has an empty last component. Such a path is
    // refused, since the parent and the kept name are derived from that component.
    if (ec || absolute.filename().empty())
        return fail(Error::invalid("not an installed folder: " + installed.string()));
    // Lives until run has returned its result, and its destructor then removes the temporary
    // folders on success and failure alike.
    Installation installation(absolute, options);
    return installation.run(package);
}

} // namespace pellwick::updates
