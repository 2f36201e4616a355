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

// What a restart starts: `executable` (the installed folder's, which an update replaced in place)
// with this process's `arguments` (after its name), less the links of `schemes`, and its
// `environment` (NAME=VALUE entries), less the launcher's activation tokens. A sign-in link
// carries a one-time token, which the new instance would send to the site again; and the new
// window is not raised on behalf of this launch's token.
[[nodiscard]] Launch relaunch_of(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 const std::vector<std::string>& schemes);

// Runs once the event loop of a restart has ended, in place of the plain start of `launch`; the
// process ends when it returns. A failure means that nothing was started.
using Relauncher = std::function<Status(const Launch& launch)>;

// Starts `launch` in a session of its own with default signal handling. When `inherited` is an
// open descriptor, the new process has it as descriptor `as` (and nothing else of this process's
// descriptors that are close-on-exec).
[[nodiscard]] Result<pid_t> spawn_launch(const Launch& launch, int inherited = -1, int as = 3);

} // namespace pellwick::shell
