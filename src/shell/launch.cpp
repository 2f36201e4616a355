#include "shell/launch.h"

#include "base/spawn.h"

namespace pellwick::shell {

Result<pid_t> spawn_launch(const Launch& launch, int inherited, int as) {
    base::Spawn what;
    what.program = launch.program;
    what.argv = launch.argv;
    what.environment = launch.environment;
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
