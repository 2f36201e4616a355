/*
 * Decides whether a package in memory may be unpacked, and unpacks it through libarchive. The
 * archive is walked entry by entry: survey makes a pass that writes nothing, adding up sizes and
 * looking for the program, and extract_package runs that pass first and then a second one, with a
 * fresh reader, that writes. In both passes inner_path turns archived names into one normalised
 * form below the dropped top-level directory. The second pass remembers which of these paths are
 * links and which are files, and judges each later entry against that memory, so the entries must
 * be handled in archive order. check_program_at looks at the result on disk instead of the
 * archive.
 */
#include "updates/install/archive.h"

#include "base/fd.h"
#include "base/result.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;

namespace {

using Fd = base::OwnedFd;

// Reader and writer are both a plain `archive*` to libarchive; separate deleters give them
// distinct pointer types, so one cannot be passed where the other is expected.
struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing a writer also closes it, but a deleter has to drop the result. That is why
// extract_package calls archive_write_close itself on its successful path.
struct WriteArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;

// Cuts at every '/' and keeps empty parts, which callers skip or refuse: "a//b" gives "a", "",
// "b". The parts are views into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // With `<=` a trailing slash still yields its last, empty part ("bin/" gives "bin" and ""),
    // and an empty path yields one empty part, so the result is never an empty vector.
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
        // Part 0 is the top-level directory and is dropped under whatever name it has. Empty and
        // "." parts go too, so "app//bin/./tool" and "app/bin/tool" both become "bin/tool"; the
        // path sets in extract_package rely on this single spelling.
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
    // link_path is already normalised, so its slashes count the directories above the link. For
    // "lib/x/link" the depth is 2: "../../bin/tool" climbs 2 and passes, "../../../etc" climbs 3
    // and is refused.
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

// Looks up each parent of `path`, but not `path` itself: for "a/b/c" it tests "a" and "a/b". The
// last name is left out because an entry may replace a link, only not be written through one.
bool under_symlink(const std::string& path, const std::unordered_set<std::string>& symlinks) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (symlinks.contains(path.substr(0, slash)))
            return true;
    return false;
}

// libarchive may have no text for an error, and building a string from null would be undefined, so
// the detail is added only when there is one.
Status archive_failure(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return fail(Error::invalid(what + (text ? ": " + std::string(text) : std::string())));
}

// Copies the data of the current entry; an entry without data ends at once with ARCHIVE_EOF.
// `written` belongs to the caller and runs on across entries, so `limit` bounds the whole package
// and not a single file.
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
        // Counts the bytes really delivered, and before they are written, so the block that
        // crosses the limit never reaches the disk.
        written += size;
        if (written > limit)
            return fail(Error::invalid("the package unpacks to more than " + std::to_string(limit) +
                                       " bytes"));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
            return archive_failure(out, "cannot write an unpacked file");
    }
}

// `status` is set only on failure, so callers pass a fresh one and test it before using the
// reader. The reader works directly on the memory of `package`, which must stay alive and
// unchanged as long as the reader does.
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
        // The top-level directory's own entry counts too. Exactly limits.entries entries pass; the
        // next one fails.
        if (++found.entries > limits.entries)
            return fail(Error::invalid("the package holds more than " +
                                       std::to_string(limits.entries) + " entries"));
        // A hard link can carry the type of a regular file but shares the data of another entry,
        // so its size is not added, and it does not count as the program either.
        const bool regular =
            archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
        if (regular) {
            // A negative size would turn into a huge number in the unsigned cast, so it is taken
            // as 0.
            const auto size = uint64_t(std::max<la_int64_t>(archive_entry_size(entry), 0));
            found.bytes += size;
            // A file of 5000 bytes adds 8192 here and 4096 below for the entry itself, 12288 in
            // all; an empty file or a directory adds just the 4096.
            found.blocks += (size + 4095) / 4096 * 4096;
        }
        found.blocks += 4096;
        // Tested after each entry, so the sum cannot wrap: it was within the limit before, and one
        // size stays below 2^63.
        if (found.bytes > limits.bytes)
            return fail(Error::invalid("the package unpacks to more than " +
                                       std::to_string(limits.bytes) + " bytes"));
        if (!program.empty()) {
            auto path = inner_path(archive_entry_pathname(entry));
            // Assigned rather than or-ed: a later entry at the same path decides, as it does when
            // unpacking, so a later file without an execute bit clears an earlier match.
            if (path && *path == program)
                found.program_found = regular && (archive_entry_perm(entry) & 0111) != 0;
        }
        // Skipped data is still decompressed, so a package cut off in the middle of a file fails
        // in this pass.
        if (archive_read_data_skip(in.get()) != ARCHIVE_OK)
            return fail(archive_failure(in.get(), "cannot read the archive").error());
    }
}

} // namespace

UnpackLimits unpack_limits(size_t package_size) {
    // A program folder compresses a few times over; a package of zeros a thousand times.
    constexpr uint64_t FACTOR = 32;
    // The floor rules for packages below 2 MiB: 1 MiB times 32 would be 32 MiB, so 64 MiB applies,
    // while a package of 10 MiB may unpack to 320 MiB.
    constexpr uint64_t FLOOR = 64ull << 20;
    return {.bytes = std::max<uint64_t>(uint64_t(package_size) * FACTOR, FLOOR), .entries = 200000};
}

// An empty `program` skips the search and leaves only the check that the archive is readable and
// within its limits.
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

// Walks down one directory at a time, each opened relative to the one before, since O_NOFOLLOW on
// a whole path would guard only its last name.
Status check_program_at(int folder_fd, std::string_view program) {
    auto not_a_program = [&] {
        return fail(Error::invalid("the package is not a program for this system: it holds no "
                                   "executable file " +
                                   std::string(program)));
    };
    auto parts = split_path(program);
    if (program.empty() || program.front() == '/')
        return not_a_program();
    // The walk replaces `current` at each step; starting from a duplicate leaves folder_fd open
    // for the caller.
    Fd current(::dup(folder_fd));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
            return not_a_program();
        // O_PATH with O_NOFOLLOW alone would succeed on a link and open the link itself;
        // O_DIRECTORY makes that case fail.
        Fd next(::openat(current.fd, std::string(parts[i]).c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return not_a_program();
        current = std::move(next);
    }
    struct stat st;
    const std::string last(parts.back());
    // An empty last part means a trailing slash. Without following links, a link at the program's
    // place is seen as a link and fails S_ISREG.
    if (last.empty() || last == "." || last == ".." ||
        ::fstatat(current.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
        return not_a_program();
    return {};
}

// An error after writing has begun leaves the entries unpacked so far in `destination`; removing
// them is up to the caller.
Status extract_package(std::span<const std::byte> package, const fs::path& destination) {
    // What it takes, before anything is written: the limits and the destination's free space.
    auto needed = survey(package, {});
    if (!needed)
        return fail(needed.error());
    struct statvfs space;
    // If the file system cannot be asked, the space check is skipped and a shortage shows up as a
    // write error. f_bavail counts what an ordinary user may use, without the blocks reserved for
    // root.
    if (::statvfs(destination.c_str(), &space) == 0) {
        const uint64_t free_bytes = uint64_t(space.f_bavail) * space.f_frsize;
        if (needed->blocks > free_bytes)
            return fail(Error::io("not enough free space in " + destination.string() + ": " +
                                  std::to_string(needed->blocks) + " bytes needed, " +
                                  std::to_string(free_bytes) + " free"));
        // Some file systems have no fixed number of inodes and report 0 in f_files; their free
        // count says nothing.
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
    // Both sets hold normalised paths without `root` and describe the entries handled so far:
    // `symlinks` feeds under_symlink, `files` holds the permitted hard link targets.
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
        // Only a directory may stand for the top level; a file or link there would take the place
        // of `destination` itself.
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
            // A hard link names its target by archive path, top-level directory included, so it
            // needs the same reduction as the entry's path: "app/bin/tool" becomes "bin/tool",
            // then an absolute path below `root`. The target must come earlier in the archive.
            auto target = inner_path(hardlink);
            if (!target)
                return fail(target.error());
            if (!files.contains(*target))
                return fail(Error::invalid("a hard link to outside the archive's files: " + *path));
            archive_entry_set_hardlink(entry, (root + '/' + *target).c_str());
        } else if (type == AE_IFLNK) {
            // Unlike a hard link's, this target is left as archived: it is relative to the link,
            // so it still holds when the whole folder is moved.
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
            // A path that is no longer a link may have entries below it again. Hard links are
            // entered as files, so another hard link can name them as its target.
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
        // Finishing the entry here reports errors that surface only when the file is completed,
        // while *path can still be named in the message.
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return archive_failure(out.get(), "cannot finish " + *path);
    }
    // Directory permissions and times are set at close.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return archive_failure(out.get(), "cannot finish unpacking");
    return {};
}

} // namespace pellwick::updates
