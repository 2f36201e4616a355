#include "shell/launch.h"

#include "url/url.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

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
        if (!url || std::ranges::find(schemes, url->scheme()) == schemes.end())
            launch.argv.push_back(argument);
    }
    for (const std::string& variable : environment)
        if (!variable.starts_with("DESKTOP_STARTUP_ID=") &&
            !variable.starts_with("XDG_ACTIVATION_TOKEN="))
            launch.environment.push_back(variable);
    return launch;
}

Result<pid_t> spawn_launch(const Launch& launch, int inherited, int as) {
    auto pointers = [](const std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& text : texts)
            out.push_back(const_cast<char*>(text.c_str()));
        out.push_back(nullptr);
        return out;
    };
    auto argv = pointers(launch.argv);
    auto envp = pointers(launch.environment);
    int moved = -1;
    if (inherited >= 0 && inherited == as) {
        // dup2 onto itself would keep close-on-exec: the copy is moved instead.
        moved = ::fcntl(inherited, F_DUPFD_CLOEXEC, as + 1);
        if (moved < 0)
            return fail(
                Error::io(std::string("cannot pass a descriptor on: ") + std::strerror(errno)));
        inherited = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inherited >= 0)
        posix_spawn_file_actions_adddup2(&actions, inherited, as);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int err =
        posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (moved >= 0)
        ::close(moved);
    if (err != 0)
        return fail(
            Error::io("cannot start " + launch.program.string() + ": " + std::strerror(err)));
    return pid;
}

} // namespace pellwick::shell
