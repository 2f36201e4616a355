#include "updates/restart/rollback.h"

#include "base/atomic_write.h"
#include "updates/feed/semver.h"
#include "updates/folder/installed_folder.h"
#include "updates/restart/probation.h"

#include <algorithm>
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

Status write_whole(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return base::write_file_atomically(path, text);
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::chrono::sys_seconds modified_at(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::chrono::sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

RolledBackList read_rolled_back(const fs::path& support_dir) {
    const fs::path path = support_dir / ROLLED_BACK;
    return parse_rolled_back(read_whole(path), modified_at(path));
}

bool one_line(std::string_view text) {
    return text.find('\n') == std::string_view::npos && !text.empty();
}

} // namespace

fs::path kept_folder_for(const fs::path& installed) {
    return installed.parent_path() / previous_version_name(installed.filename().string());
}

Status write_kept_record(const fs::path& support_dir, const KeptFolder& kept) {
    // A new kept folder starts a new probation.
    remove_probation(support_dir);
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

RolledBackList parse_rolled_back(std::string_view text, std::chrono::sys_seconds file_time) {
    RolledBackList list;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::istringstream fields{std::string(line)};
        std::string version, kind;
        long long seconds = 0;
        if (!(fields >> version))
            continue;
        RolledBack entry{version, RolledBack::Kind::Listed, file_time};
        if (fields >> kind) {
            if (!(fields >> seconds) || (kind != "listed" && kind != "slow-once"))
                continue;
            entry.kind = kind == "listed" ? RolledBack::Kind::Listed : RolledBack::Kind::SlowOnce;
            entry.since = std::chrono::sys_seconds(std::chrono::seconds(seconds));
        }
        list.push_back(std::move(entry));
    }
    return list;
}

std::string serialize_rolled_back(const RolledBackList& list) {
    std::string text;
    for (const auto& entry : list)
        text += entry.version +
                (entry.kind == RolledBack::Kind::Listed ? " listed " : " slow-once ") +
                std::to_string(entry.since.time_since_epoch().count()) + "\n";
    return text;
}

RolledBackList note_rolled_back(RolledBackList list, std::string_view version, RollbackCause cause,
                                std::chrono::sys_seconds now) {
    auto found = std::ranges::find(list, version, &RolledBack::version);
    const bool slow_before = found != list.end() && found->kind == RolledBack::Kind::SlowOnce;
    if (found != list.end())
        list.erase(found);
    const auto kind = cause == RollbackCause::TimedOut && !slow_before ? RolledBack::Kind::SlowOnce
                                                                       : RolledBack::Kind::Listed;
    list.push_back({std::string(version), kind, now});
    return list;
}

RolledBackList prune_rolled_back(RolledBackList list, std::string_view offered,
                                 std::chrono::sys_seconds now) {
    const auto above = Version::parse(offered);
    std::erase_if(list, [&](const RolledBack& entry) {
        if (entry.since + LISTING_EXPIRES <= now)
            return true;
        auto version = Version::parse(entry.version);
        return above && version && compare(*version, *above) < 0;
    });
    return list;
}

OfferStanding standing_of(const RolledBackList& list, std::string_view version) {
    auto found = std::ranges::find(list, version, &RolledBack::version);
    if (found == list.end())
        return OfferStanding::Fresh;
    return found->kind == RolledBack::Kind::Listed ? OfferStanding::Listed
                                                   : OfferStanding::SlowOnce;
}

Status remember_rolled_back(const fs::path& support_dir, std::string_view version,
                            RollbackCause cause) {
    if (!one_line(version) || version.find(' ') != std::string_view::npos)
        return fail(Error::invalid("not a version: " + std::string(version)));
    return write_whole(support_dir / ROLLED_BACK,
                       serialize_rolled_back(note_rolled_back(read_rolled_back(support_dir),
                                                              version, cause, now_seconds())));
}

bool was_rolled_back(const fs::path& support_dir, std::string_view version) {
    return rolled_back_standing(support_dir, version) != OfferStanding::Fresh;
}

OfferStanding rolled_back_standing(const fs::path& support_dir, std::string_view version) {
    return standing_of(read_rolled_back(support_dir), version);
}

OfferStanding offer_standing(const fs::path& support_dir, std::string_view offered) {
    auto list = read_rolled_back(support_dir);
    auto pruned = prune_rolled_back(list, offered, now_seconds());
    if (pruned != list) {
        if (pruned.empty()) {
            std::error_code ignored;
            fs::remove(support_dir / ROLLED_BACK, ignored);
        } else {
            (void)write_whole(support_dir / ROLLED_BACK, serialize_rolled_back(pruned));
        }
    }
    return standing_of(pruned, offered);
}

Status roll_back(const KeptFolder& kept, const fs::path& support_dir, const fs::path& pkexec,
                 RollbackCause cause) {
    struct stat st;
    if (::lstat(kept.kept.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::not_found("no kept folder at " + kept.kept.string()));
    // The installer's own replacement, the other way round: afterwards the kept path (or, on a
    // volume that cannot exchange, the one beside) holds the version that did not start.
    fs::path aside = kept.installed;
    aside += ".failed";
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    // Before the exchange, so that the cause survives a kill; a cut-short roll-back is finished by
    // the next start of the version put back.
    (void)remember_rolled_back(support_dir, kept.version, cause);
    if (int err = swap_into_place(kept.kept, kept.installed, aside, {}); err != 0) {
        if (err != EACCES && err != EPERM)
            return fail(
                Error::io("cannot put " + kept.kept.string() + " back: " + std::strerror(err)));
        // The previous version's own helper, not the installed one: that is the release that
        // failed, and the kept folder holds the helper this program came with.
        if (auto restored = authorised_restore(kept.kept, pkexec); !restored)
            return fail(Error::io("cannot put " + kept.kept.string() +
                                  " back: " + restored.error().message));
    }
    if (exists_no_follow(aside))
        fs::remove_all(aside, ignored);
    fs::remove_all(kept.kept, ignored);
    remove_probation(support_dir);
    remove_kept_record(support_dir);
    return {};
}

void settle_kept_folder(const fs::path& support_dir, const fs::path& installed,
                        std::string_view running) {
    auto kept = read_kept_record(support_dir);
    if (!kept || kept->installed != installed)
        return;
    // A removal cut short after the folder went: nothing is kept any more.
    if (running == kept->version && !exists_no_follow(kept->kept)) {
        remove_kept_record(support_dir);
        remove_probation(support_dir);
        return;
    }
    if (running == kept->previous) {
        if (!was_rolled_back(support_dir, kept->version))
            if (auto remembered = remember_rolled_back(support_dir, kept->version); !remembered)
                return;
        std::error_code ignored;
        fs::remove_all(kept->kept, ignored);
        if (!exists_no_follow(kept->kept)) {
            remove_probation(support_dir);
            remove_kept_record(support_dir);
        }
        return;
    }
    if (running != kept->version)
        return;
    auto probation = read_probation(support_dir);
    if (probation && probation->version == kept->version && probation->installed == installed &&
        (probation->proven || probation->clean_exits >= CLEAN_EXITS_TO_PROVE))
        remove_proven_kept_folder(*kept, support_dir);
}

void remove_proven_kept_folder(const KeptFolder& kept, const fs::path& support_dir) {
    std::error_code error;
    fs::remove_all(kept.kept, error);
    // A folder only an administrator may remove (the helper kept it as root's) goes through the
    // installed folder's own helper, which asks no password; when that fails too, it stays with
    // its record for the next authorised update, whose helper replaces it. Never the main thread:
    // it waits for pkexec.
    if (error && (error.value() == EACCES || error.value() == EPERM)) {
        if (auto settled = authorised_settle(kept.kept); !settled)
            std::fprintf(stderr, "Pellwick: the previous version at %s stays: %s\n",
                         kept.kept.c_str(), settled.error().message.c_str());
    }
    if (!exists_no_follow(kept.kept)) {
        remove_kept_record(support_dir);
        remove_probation(support_dir);
    }
}

} // namespace pellwick::updates
