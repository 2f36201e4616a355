/*
 * Puts a replaced application folder back and keeps two small text files in the support folder:
 * the record of the kept folder and the list of versions rolled back. roll_back exchanges the
 * folders first, then notes the version, deletes what came out and drops the record last. That
 * order lets settle_kept_folder, which acts only when a record is there, carry out the remaining
 * steps at a later start.
 */
#include "updates/rollback.h"

#include "updates/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Status;

namespace {

constexpr std::string_view RECORD = "kept-folder";
constexpr std::string_view ROLLED_BACK = "rolled-back-versions";

// A symbolic link counts even when its target is gone.
bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Written beside and renamed over, so a kill leaves the old text or the new one.
Status write_whole(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        // Brings buffered write errors out before the check; the block then closes the file ahead
        // of the sync and rename.
        out.flush();
        if (!out)
            return fail(Error::io("cannot write " + temporary.string()));
    }
    // Synced before the rename, so that the new name is not put on data still unwritten after a
    // power loss. A failure here does not stop the write.
    if (int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Error::io("cannot write " + path.string() + ": " + std::strerror(errno)));
    return {};
}

bool one_line(std::string_view text) {
    return text.find('\n') == std::string_view::npos && !text.empty();
}

} // namespace

fs::path kept_folder_for(const fs::path& installed) {
    return installed.parent_path() / previous_version_name(installed.filename().string());
}

Status write_kept_record(const fs::path& support_dir, const KeptFolder& kept) {
    // The record is read by position, one line per field, so a break in one would shift the rest.
    // Empty fields are refused too.
    for (std::string_view field :
         {std::string_view(kept.installed.native()), std::string_view(kept.kept.native()),
          std::string_view(kept.version), std::string_view(kept.previous)})
        if (!one_line(field))
            return fail(Error::invalid("a kept folder's record cannot hold a line break"));
    return write_whole(support_dir / RECORD, kept.installed.string() + "\n" + kept.kept.string() +
                                                 "\n" + kept.version + "\n" + kept.previous + "\n");
}

std::optional<KeptFolder> read_kept_record(const fs::path& support_dir) {
    auto lines = lines_of(support_dir / RECORD);
    if (lines.size() != 4)
        return std::nullopt;
    KeptFolder kept{lines[0], lines[1], lines[2], lines[3]};
    // Only the place an installation keeps a folder at is ever removed or swapped back.
    if (!kept.installed.is_absolute() || kept.kept != kept_folder_for(kept.installed))
        return std::nullopt;
    return kept;
}

void remove_kept_record(const fs::path& support_dir) {
    std::error_code ignored;
    fs::remove(support_dir / RECORD, ignored);
}

Status remember_rolled_back(const fs::path& support_dir, std::string_view version) {
    if (!one_line(version))
        return fail(Error::invalid("not a version: " + std::string(version)));
    // Keeps a version from being listed twice; the text below is the whole old list plus one line,
    // because write_whole replaces the file.
    if (was_rolled_back(support_dir, version))
        return {};
    std::string text;
    for (auto& line : lines_of(support_dir / ROLLED_BACK))
        text += line + "\n";
    text += std::string(version) + "\n";
    return write_whole(support_dir / ROLLED_BACK, text);
}

bool was_rolled_back(const fs::path& support_dir, std::string_view version) {
    for (auto& line : lines_of(support_dir / ROLLED_BACK))
        if (line == version)
            return true;
    return false;
}

Status roll_back(const KeptFolder& kept, const fs::path& support_dir) {
    struct stat st;
    // lstat does not follow links, so a symbolic link at the kept path is refused like a missing
    // folder.
    if (::lstat(kept.kept.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::not_found("no kept folder at " + kept.kept.string()));
    // The installer's own replacement, the other way round: afterwards the kept path (or, on a
    // volume that cannot exchange, the one beside) holds the version that did not start.
    fs::path aside = kept.installed;
    aside += ".failed";
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    if (int err = swap_into_place(kept.kept, kept.installed, aside, {}); err != 0)
        return fail(Error::io("cannot put " + kept.kept.string() + " back: " + std::strerror(err)));
    if (exists_no_follow(aside))
        fs::remove_all(aside, ignored);
    // From here a cut-short roll-back is finished by the next start of the version put back.
    (void)remember_rolled_back(support_dir, kept.version);
    fs::remove_all(kept.kept, ignored);
    remove_kept_record(support_dir);
    return {};
}

void settle_kept_folder(const fs::path& support_dir, const fs::path& installed,
                        std::string_view running) {
    auto kept = read_kept_record(support_dir);
    // Paths compare by their parts without looking at the disk: a trailing slash or a link to the
    // same folder makes them differ.
    if (!kept || kept->installed != installed)
        return;
    // With version 2.1 and previous 2.0 recorded, a start as 2.0 notes 2.1 as rolled back, a start
    // as 2.1 notes nothing, and both go on to the removal; 2.2 changes nothing.
    if (running == kept->previous) {
        if (auto remembered = remember_rolled_back(support_dir, kept->version); !remembered)
            return;
    } else if (running != kept->version) {
        return;
    }
    std::error_code ignored;
    fs::remove_all(kept->kept, ignored);
    // A removal that stopped halfway keeps the record, so the next start tries again.
    if (!exists_no_follow(kept->kept))
        remove_kept_record(support_dir);
}

} // namespace pellwick::updates
