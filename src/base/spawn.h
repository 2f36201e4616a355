// Starting another program as a process of its own: the one place the program makes processes
// (the GTK backend's GLib spawns, which the main loop watches, aside).
//
//   base::Spawn what;
//   what.program = "/usr/bin/pkexec";
//   what.argv = {"/usr/bin/pkexec", helper};
//   what.descriptors = {{input, 0}, {output, 1}, {errors, 2}};
//   auto pid = base::spawn(what);
//   if (!pid) return fail(Error::io(pid.error().message));
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pellwick::base {

struct Spawn {
    std::filesystem::path program; // run as it is named, never looked up in PATH
    std::vector<std::string> argv; // argv[0] first
    // NAME=VALUE entries; this process's own environment when unset.
    std::optional<std::vector<std::string>> environment;
    // {this process's descriptor, the number the program has it as}. Of this process's other
    // descriptors, those that are close-on-exec never reach the program.
    std::vector<std::pair<int, int>> descriptors;
    // Nor the others: the program has only `descriptors` (and 0, 1 and 2 when they are not
    // among them).
    bool close_others = false;
    enum class Group {
        Inherited, // this process's group and session
        Own,       // a process group of its own, which a signal to -pid ends whole
        Session,   // a session of its own (and so a group)
    };
    Group group = Group::Inherited;
    // No signal blocked, and SIGTERM, SIGINT and SIGPIPE at their default, whatever this process
    // set for itself.
    bool default_signals = false;
    // The ids the program runs as (this process being root): it drops its supplementary groups
    // and takes these before the program starts.
    struct User {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> user;
};

struct SpawnFailure {
    int error = 0; // errno
    // The process was made, but the program could not be run in it (missing, not executable,
    // not a program, the ids refused), as against no process at all.
    bool program = false;
    std::string message; // "cannot start <program>: <why>"
};

// Starts `spawn` and answers its process id; nothing was started when it fails. The caller
// reaps the process. Any thread: between the process's making and the program's start only
// system calls run.
[[nodiscard]] std::expected<pid_t, SpawnFailure> spawn(const Spawn& spawn);

} // namespace pellwick::base
