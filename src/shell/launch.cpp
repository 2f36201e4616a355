/*
 * Builds the description of a restarted process by filtering this process's arguments and
 * environment, then hands such a description to the spawn helper, which yields the new process's
 * id or an I/O error.
 */
#include "shell/launch.h"

#include "base/spawn.h"
#include "url/url.h"

#include <algorithm>

namespace pellwick::shell {

Launch relaunch_of(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment,
                   const std::vector<std::string>& schemes) {
    Launch launch;
    launch.program = executable;
    launch.argv.push_back(executable.string());
    for (const std::string& argument : arguments) {
        auto url = url::Url::parse(argument);
        // An argument that does not parse as a URL, such as a plain option, is kept, and so is a
        // URL of another scheme.
        if (!url || std::ranges::find(schemes, url->scheme()) == schemes.end())
            launch.argv.push_back(argument);
    }
    // The "=" ends each prefix, so a variable whose name merely begins the same way is kept.
    for (const std::string& variable : environment)
        if (!variable.starts_with("DESKTOP_STARTUP_ID=") &&
            !variable.starts_with("XDG_ACTIVATION_TOKEN="))
            launch.environment.push_back(variable);
    return launch;
}

Result<pid_t> spawn_launch(const Launch& launch, int inherited, int as) {
    base::Spawn what;
    what.program = launch.program;
    what.argv = launch.argv;
    what.environment = launch.environment;
    // A negative `inherited` leaves the descriptor list empty.
    if (inherited >= 0)
        what.descriptors = {{inherited, as}};
    what.group = base::Spawn::Group::Session;
    what.default_signals = true;
    auto pid = base::spawn(what);
    if (!pid)
        return fail(Error::io(pid.error().message));
    return *pid;
}

} // namespace pellwick::shell
