// "Restart" into an installed update: the new version is started with the handover, and, when
// the folder it replaced was kept, the old process stays until the new one reports that its
// window shows. A new version that exits first, or does not report in time and has stopped using
// CPU time (hung) or reached the hard limit, is ended, the kept folder is put back, and the
// version put back is started and told why.
#pragma once

#include "base/clock.h"
#include "shell/launch.h"
#include "updates/restart/restart_channel.h"
#include "updates/restart/rollback.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace pellwick::updates {

// How long the new version is waited for: `first` in any case; then on while its processes keep
// using CPU time (they did within the last `idle`), up to `hard`.
struct WaitLimits {
    std::chrono::milliseconds first{std::chrono::seconds(30)};
    std::chrono::milliseconds hard{std::chrono::seconds(180)};
    std::chrono::milliseconds idle{std::chrono::seconds(8)};
};
inline constexpr WaitLimits START_PROOF_WAIT{};
// For a version that was put back once for a time-out.
inline constexpr WaitLimits START_PROOF_RETRY_WAIT{
    std::chrono::seconds(60), std::chrono::seconds(360), std::chrono::seconds(10)};

enum class WaitVerdict { Wait, Hung, TooLong };
// `elapsed` since the start; `last_cpu_growth`, the elapsed time at which its CPU time was last
// seen growing, if ever.
[[nodiscard]] WaitVerdict judge_wait(std::chrono::milliseconds elapsed,
                                     std::optional<std::chrono::milliseconds> last_cpu_growth,
                                     const WaitLimits& limits);
// The CPU time (user and system, clock ticks) of the processes of `leader`'s session and of its
// descendants, from /proc; nullopt when none is left.
[[nodiscard]] std::optional<unsigned long long> session_cpu_time(pid_t leader);

struct RestartPlan {
    Handover handover;
    std::optional<KeptFolder> kept; // nothing to fall back on without it: no wait
    std::filesystem::path support_dir;
    WaitLimits wait = START_PROOF_WAIT;
    std::filesystem::path pkexec; // for a roll-back only an administrator may do; the system's
};

enum class StartOutcome { Started, Exited, TimedOut };

// Starts `launch` with the channel's other end as RESTART_CHANNEL_FD, the handover written and
// its sending side shut; answers the process and this process's end of the channel.
struct Started {
    pid_t pid = -1;
    int channel = -1;
};
[[nodiscard]] shell::Result<Started> start_with_handover(const shell::Launch& launch,
                                                         const Handover& handover);
// Waits for the started word, the process's end, or the end of the wait (`limits`); on anything
// but the word the process and its group are killed and reaped. `why` says what happened.
// The limits are counted on `clock`.
[[nodiscard]] StartOutcome await_start(const Started& started, const WaitLimits& limits,
                                       std::string& why,
                                       const base::Clock& clock = base::steady_clock());

// At a start, before any window: puts `kept` back for a version that crashed on its last starts,
// and starts the version put back from the installed path as `launch`, told why. A failure means
// nothing was put back and nothing started.
[[nodiscard]] shell::Status roll_back_crashed_version(const KeptFolder& kept,
                                                      const std::filesystem::path& support_dir,
                                                      const shell::Launch& launch);

// The shell's relaunch for `plan`; messages go to standard error.
[[nodiscard]] shell::Relauncher update_relauncher(RestartPlan plan);

} // namespace pellwick::updates
