// A new version on probation: the folder it replaced stays kept until it has started and ended
// cleanly a few times, or run for an hour in one process. Each start of it opens a session in a
// record beside the kept-folder record and a clean end closes it; a session found open at the
// next start, from this boot, whose process is gone and that had not run its first minutes, ended
// by a crash. Two such ends in a row, and the next start puts the kept folder back before it
// shows a window.
//
//   auto step = begin_probation_start(support, installed, version);   // before the toolkit
//   if (step.verdict == StartVerdict::RollBack) ...
//   ...; end_probation_session(support);                               // the loop has ended
#pragma once

#include "base/result.h"
#include "updates/restart/rollback.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pellwick::updates {

inline constexpr int CLEAN_EXITS_TO_PROVE = 3;
inline constexpr int CRASH_ENDS_TO_ROLL_BACK = 2;
// A session that ran this long ends however it ends without counting as a crash.
inline constexpr std::chrono::minutes SURVIVED_AFTER{5};
// A session that ran this long proves the version.
inline constexpr std::chrono::hours PROVEN_AFTER{1};

struct ProbationSession {
    std::int64_t started = 0; // seconds since the epoch
    pid_t pid = 0;
    std::string boot_id;
    bool survived = false;
    bool operator==(const ProbationSession&) const = default;
};

struct Probation {
    std::string version;
    std::filesystem::path installed;
    int clean_exits = 0;
    int crash_ends = 0; // in a row
    bool proven = false;
    std::optional<ProbationSession> session;
    bool operator==(const Probation&) const = default;
};

// "name value" lines; nullopt for a text that is not a whole record.
[[nodiscard]] std::optional<Probation> parse_probation(std::string_view text);
[[nodiscard]] std::string serialize_probation(const Probation& probation);

enum class StartVerdict {
    NotOnProbation, // nothing kept for this folder and version
    Run,            // on probation, a session opened
    Proven,         // the kept folder may go
    RollBack,       // crashed twice in a row: put the kept folder back
};

// What this start finds of the last one.
struct ThisStart {
    std::int64_t now = 0;
    pid_t pid = 0;
    std::string boot_id;
    bool session_process_alive = false; // the open session's process still runs this program
};
struct StartJudgement {
    Probation probation;
    StartVerdict verdict = StartVerdict::Run;
    bool write = false; // the record changed
};
// The rule of a start of the version on probation (pure).
[[nodiscard]] StartJudgement judge_start(Probation probation, const ThisStart& start);
// The rule of a clean end of process `pid`: only the session's own process closes it.
[[nodiscard]] std::optional<Probation> judge_clean_end(Probation probation, pid_t pid);

struct ProbationStart {
    StartVerdict verdict = StartVerdict::NotOnProbation;
    std::optional<KeptFolder> kept;
};
// At start, before the toolkit and any other thread: judges this start of `running` from
// `installed` and records its session. Gives up (NotOnProbation) when the support folder does not
// answer within `limit`.
[[nodiscard]] ProbationStart begin_probation_start(const std::filesystem::path& support_dir,
                                                   const std::filesystem::path& installed,
                                                   std::string_view running,
                                                   std::chrono::milliseconds limit);
// After the event loop's end: closes this process's session, a clean end; bounded by `limit`.
void end_probation_session(const std::filesystem::path& support_dir,
                           std::chrono::milliseconds limit);
// A detached thread that marks this process's session survived after `survived_after`, and, at
// `proven_after`, proves the version and lets the kept folder go.
void watch_probation_session(const std::filesystem::path& support_dir,
                             std::chrono::milliseconds survived_after = SURVIVED_AFTER,
                             std::chrono::milliseconds proven_after = PROVEN_AFTER);

// The record itself, for the kept-folder code.
[[nodiscard]] std::optional<Probation> read_probation(const std::filesystem::path& support_dir);
[[nodiscard]] shell::Status write_probation(const std::filesystem::path& support_dir,
                                            const Probation& probation);
void remove_probation(const std::filesystem::path& support_dir);
// This machine's boot, from /proc/sys/kernel/random/boot_id; empty when unknown.
[[nodiscard]] std::string current_boot_id();

} // namespace pellwick::updates
