// Starting a program as a process of its own: what a restart starts, and how.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellwick::shell {

struct Launch {
    std::filesystem::path program;
    std::vector<std::string> argv;        // argv[0] first
    std::vector<std::string> environment; // NAME=VALUE entries
};

// Runs once the event loop of a restart has ended, in place of the plain start of `launch`; the
// process ends when it returns. A failure means that nothing was started.
using Relauncher = std::function<Status(const Launch& launch)>;

// Starts `launch` in a session of its own with default signal handling. When `inherited` is an
// open descriptor, the new process has it as descriptor `as` (and nothing else of this process's
// descriptors that are close-on-exec).
[[nodiscard]] Result<pid_t> spawn_launch(const Launch& launch, int inherited = -1, int as = 3);

} // namespace pellwick::shell
