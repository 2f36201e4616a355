// The folder an update replaced, kept beside the installed one until the new version has proven
// itself, and putting it back when the new version does not start. What is kept is recorded in the
// application's support folder, so that the next start knows it, and so are the versions put
// back: one that exited or crashed is not installed again for a while; one that was only slow or
// silent is tried once more first.
#pragma once

#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

struct KeptFolder {
    std::filesystem::path installed; // the installed folder, holding `version`
    std::filesystem::path kept;      // the folder it replaced, holding `previous`
    std::string version;
    std::string previous;
    bool operator==(const KeptFolder&) const = default;
};

// Where an installation keeps the folder it replaces: beside it, under the previous-version name.
[[nodiscard]] std::filesystem::path kept_folder_for(const std::filesystem::path& installed);

// The record, replaced whole (written beside and renamed into place).
[[nodiscard]] shell::Status write_kept_record(const std::filesystem::path& support_dir,
                                              const KeptFolder& kept);
[[nodiscard]] std::optional<KeptFolder> read_kept_record(const std::filesystem::path& support_dir);
void remove_kept_record(const std::filesystem::path& support_dir);

// Why a new version was put back: it exited or crashed, or it was slow or silent (its wait ran
// out), which may pass on a retry.
enum class RollbackCause { Failed, TimedOut };

// What `rolled-back-versions` holds about one version, one line each: "VERSION listed SECONDS"
// or "VERSION slow-once SECONDS" (since the epoch). A line of an older program, the version
// alone, is a listing as old as the file.
struct RolledBack {
    enum class Kind { Listed, SlowOnce };
    std::string version;
    Kind kind = Kind::Listed;
    std::chrono::sys_seconds since{};
    bool operator==(const RolledBack&) const = default;
};
using RolledBackList = std::vector<RolledBack>;

// How long a listing keeps a version from being installed again.
inline constexpr std::chrono::days LISTING_EXPIRES{7};

// Lines that name no version are left out.
[[nodiscard]] RolledBackList parse_rolled_back(std::string_view text,
                                               std::chrono::sys_seconds file_time);
[[nodiscard]] std::string serialize_rolled_back(const RolledBackList& list);
// A failure lists the version at once; a first time-out marks it slow once; a second lists it.
[[nodiscard]] RolledBackList note_rolled_back(RolledBackList list, std::string_view version,
                                              RollbackCause cause, std::chrono::sys_seconds now);
// Drops the listings that expired and every entry below `offered`, which supersedes them.
[[nodiscard]] RolledBackList prune_rolled_back(RolledBackList list, std::string_view offered,
                                               std::chrono::sys_seconds now);

enum class OfferStanding {
    Fresh,    // never put back: installed, waited for as usual
    SlowOnce, // put back once for a time-out: installed again, waited for longer
    Listed,   // not installed again
};
[[nodiscard]] OfferStanding standing_of(const RolledBackList& list, std::string_view version);

[[nodiscard]] shell::Status remember_rolled_back(const std::filesystem::path& support_dir,
                                                 std::string_view version,
                                                 RollbackCause cause = RollbackCause::Failed);
// Put back before, whatever the cause.
[[nodiscard]] bool was_rolled_back(const std::filesystem::path& support_dir,
                                   std::string_view version);
// The standing of an offered version. Worker thread: the file is pruned for `offered` first
// (rewritten when that changed it).
[[nodiscard]] OfferStanding offer_standing(const std::filesystem::path& support_dir,
                                           std::string_view offered);
// Without pruning.
[[nodiscard]] OfferStanding rolled_back_standing(const std::filesystem::path& support_dir,
                                                 std::string_view version);

// Puts the kept folder back at the installed path with one atomic exchange (a volume that cannot
// exchange: moved aside, moved in, moved back on failure), remembers the version that did not
// start (for `cause`), removes it, the record and its probation. The installed path holds one
// whole folder throughout. A folder the user may not replace is put back by the kept folder's
// own swap helper, run through `pkexec` ("/usr/bin/pkexec" when empty).
[[nodiscard]] shell::Status roll_back(const KeptFolder& kept,
                                      const std::filesystem::path& support_dir,
                                      const std::filesystem::path& pkexec = {},
                                      RollbackCause cause = RollbackCause::Failed);

// What a start of `running` from `installed` does once its window shows: the kept version
// running again means a roll-back was cut short after its exchange, which is finished; the
// installed version that has proven itself (probation.h) lets the kept folder go; on probation it
// stays. A record of another folder, or of versions other than these two, is left alone.
void settle_kept_folder(const std::filesystem::path& support_dir,
                        const std::filesystem::path& installed, std::string_view running);

// Removes the kept folder of a version that has proven itself, then its record and probation.
// A folder only an administrator may remove (EACCES, EPERM) is removed by the installed folder's
// helper (authorised_settle), which asks no password; when that fails it stays, with its record,
// for the next authorised update, whose helper replaces it. Blocks on pkexec: not the main thread.
void remove_proven_kept_folder(const KeptFolder& kept, const std::filesystem::path& support_dir);

} // namespace pellwick::updates
