// "Restart" into an installed update: the new version is started with the handover, and, when
// the folder it replaced was kept, the old process stays until the new one reports that its
// window shows. A new version that exits first or does not report in time is ended, the kept
// folder is put back, and the version put back is started and told why.
#pragma once

#include "shell/launch.h"
#include "updates/restart_channel.h"
#include "updates/rollback.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace pellwick::updates {

inline constexpr std::chrono::seconds START_PROOF_WAIT{30};

struct RestartPlan {
    Handover handover;
    std::optional<KeptFolder> kept; // nothing to fall back on without it: no wait
    std::filesystem::path support_dir;
    std::chrono::milliseconds wait = START_PROOF_WAIT;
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
// Waits for the started word, the process's end, or `wait`; on anything but the word the process
// and its group are killed and reaped. `why` says what happened.
[[nodiscard]] StartOutcome await_start(const Started& started, std::chrono::milliseconds wait,
                                       std::string& why);

// The shell's relaunch for `plan`; messages go to standard error.
[[nodiscard]] shell::Relauncher update_relauncher(RestartPlan plan);

} // namespace pellwick::updates
