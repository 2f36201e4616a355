#include "base/spawn.h"

#include "base/fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellwick::base {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

SpawnFailure failure(const Spawn& spawn, int error, bool program) {
    return {error, program, "cannot start " + spawn.program.string() + ": " + std::strerror(error)};
}

// Copies of the descriptors handed on, above every number they are handed on as: a dup2 onto
// itself would keep close-on-exec, and one handed on as another's number would be overwritten
// before it is copied.
struct Handed {
    std::vector<OwnedFd> copies;
    std::vector<std::pair<int, int>> moves; // {copy, as}
    int above = 3;                          // the lowest number none of them is handed on as
};

std::expected<Handed, int> hand_on(const Spawn& spawn) {
    Handed handed;
    for (auto [from, as] : spawn.descriptors)
        handed.above = std::max(handed.above, as + 1);
    for (auto [from, as] : spawn.descriptors) {
        int copy = ::fcntl(from, F_DUPFD_CLOEXEC, handed.above);
        if (copy < 0)
            return std::unexpected(errno);
        handed.copies.emplace_back(copy);
        handed.moves.emplace_back(copy, as);
    }
    return handed;
}

// The ids to drop to cannot be taken by posix_spawn: a fork whose child runs only system calls,
// and tells the parent through a pipe why the program did not start.
std::expected<pid_t, SpawnFailure> fork_and_run(const Spawn& spawn, const Handed& handed,
                                                const char* path, char* const* argv,
                                                char* const* envp) {
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0)
        return std::unexpected(failure(spawn, errno, false));
    OwnedFd report_read(report_fds[0]), report_write(report_fds[1]);
    // Above every number handed on, so that neither a move nor the closing touches it.
    if (report_write.fd < handed.above) {
        OwnedFd high(::fcntl(report_write.fd, F_DUPFD_CLOEXEC, handed.above));
        if (!high)
            return std::unexpected(failure(spawn, errno, false));
        report_write = std::move(high);
    }
    const int report = report_write.fd;
    const Spawn::User* user = spawn.user ? &*spawn.user : nullptr;
    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(failure(spawn, errno, false));
    if (pid == 0) {
        auto give_up = [report] {
            int error = errno;
            (void)!::write(report, &error, sizeof error);
            ::_exit(127);
        };
        if (spawn.group == Spawn::Group::Session && ::setsid() < 0)
            give_up();
        if (spawn.group == Spawn::Group::Own && ::setpgid(0, 0) != 0)
            give_up();
        if (spawn.default_signals) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int signal : {SIGTERM, SIGINT, SIGPIPE})
                ::signal(signal, SIG_DFL);
        }
        for (auto [copy, as] : handed.moves)
            if (::dup2(copy, as) < 0)
                give_up();
        if (spawn.close_others) {
            if (report > handed.above)
                ::close_range(unsigned(handed.above), unsigned(report - 1), 0);
            ::close_range(unsigned(report + 1), ~0U, 0);
        }
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
             ::setresuid(user->uid, user->uid, user->uid) != 0))
            give_up();
        ::execve(path, argv, envp);
        give_up();
    }
    if (spawn.group == Spawn::Group::Own)
        ::setpgid(pid, pid); // whichever of the two runs first
    report_write = OwnedFd();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return pid; // the pipe closed at the program's start
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(failure(spawn, error, true));
}

} // namespace

std::expected<pid_t, SpawnFailure> spawn(const Spawn& spawn) {
    const std::string program = spawn.program.string();
    const std::vector<std::string> only_name{program};
    auto argv = pointers(spawn.argv.empty() ? only_name : spawn.argv);
    std::vector<char*> envp;
    if (spawn.environment)
        envp = pointers(*spawn.environment);
    char* const* environment = spawn.environment ? envp.data() : environ;
    auto handed = hand_on(spawn);
    if (!handed)
        return std::unexpected(failure(spawn, handed.error(), false));
    if (spawn.user)
        return fork_and_run(spawn, *handed, program.c_str(), argv.data(), environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [copy, as] : handed->moves)
        posix_spawn_file_actions_adddup2(&actions, copy, as);
    if (spawn.close_others)
        posix_spawn_file_actions_addclosefrom_np(&actions, handed->above);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (spawn.group == Spawn::Group::Session)
        flags |= POSIX_SPAWN_SETSID;
    if (spawn.group == Spawn::Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    sigset_t none, defaults;
    if (spawn.default_signals) {
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGPIPE})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = 0;
    int error =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        // What the system reports of a process it could not make; anything else is the
        // program's.
        return std::unexpected(failure(spawn, error, error != EAGAIN && error != ENOMEM));
    return pid;
}

} // namespace pellwick::base
