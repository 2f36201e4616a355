// The start check an update runs before it puts a release in place: the unpacked program is
// started as `program --self-check` from where it lies, and the release is installed only when
// that ends well within its time limit and names the version that was signed. A release that
// cannot start (a missing library, an abort at start, an exit at once) is never installed.
// No library beyond the C library: the user's installation and the swap helper both use it.
//
//   if (auto passed = start_check(extracted / "pellwick", "0.2.1"); !passed)
//       return passed; // "the new version did not pass its start check: ..."
#pragma once

#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellwick::updates {

// Generous: a slow machine starts a web engine slowly.
inline constexpr std::chrono::seconds START_CHECK_TIME_LIMIT{120};
// What is kept of each output stream; the rest is read and dropped.
inline constexpr size_t START_CHECK_OUTPUT_LIMIT = 64 * 1024;

struct StartCheckOptions {
    std::chrono::milliseconds limit = START_CHECK_TIME_LIMIT;
    // The user the check runs as (the helper, root, runs it as the user who asked): the child
    // drops its groups and takes these ids before it starts the program.
    struct User {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> user;
    // The child's whole environment, NAME=VALUE; this process's own when unset.
    std::optional<std::vector<std::string>> environment;
};

// How the program ended.
struct StartCheckRun {
    int status = -1; // the exit status; -1 when it did not exit
    int signal = 0;  // the signal that ended it, when one did
    bool timed_out = false;
    std::string output;
    std::string errors;
};

// Starts `program --self-check` in a process group of its own, standard input /dev/null, no
// descriptor of this process but its output pipes, and waits for it (ending the whole group at
// the time limit, and whatever of the group outlives the program). Blocks; never on the main
// thread. Fails only when it could not be started at all.
[[nodiscard]] shell::Result<StartCheckRun> run_start_check(const std::filesystem::path& program,
                                                           const StartCheckOptions& options = {});

// Whether the run passed: exit 0 and a `version` line equal to `version`. The error says why
// not: "the new version did not pass its start check: ...".
[[nodiscard]] shell::Status judge_start_check(const StartCheckRun& run, std::string_view version,
                                              std::chrono::milliseconds limit);

// Both: the installation's check of the unpacked program.
[[nodiscard]] shell::Status start_check(const std::filesystem::path& program,
                                        std::string_view version,
                                        const StartCheckOptions& options = {});

} // namespace pellwick::updates
