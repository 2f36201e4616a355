/*
 * Starts the new version with a socket pair, waits on that socket for the word that it has
 * started, and puts the kept folder back when the word does not come. In update_relauncher,
 * start_with_handover spawns the process, then await_start polls the channel while judge_wait
 * weighs the time passed against the CPU use that session_cpu_time samples. A failed start goes
 * through roll_back and then start_put_back, in that order, as does a version that crashed on
 * earlier starts. The caller of await_start closes the channel; the process has been reaped on any
 * outcome but Started.
 */
#include "updates/restart/update_restart.h"

#include "updates/restart/probation.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {

using shell::Error;
using shell::fail;
using shell::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A send may take only part of the text, so the rest is sent in a loop. MSG_NOSIGNAL turns a
// closed far end into an error instead of a SIGPIPE that would end this process.
bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

std::string describe_exit(int status) {
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("it was ended by signal ") + std::to_string(WTERMSIG(status));
    return "it ended";
}

// Blocks until the process is reaped, so `pid` must be a child not yet waited for. The second kill
// reaches it even when no group has its number.
void end_process(pid_t pid) {
    // Its own session and group: whatever it started goes with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void say(const std::string& text) {
    std::fprintf(stderr, "Pellwick: %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace

namespace {

// The version put back, started with the handover that tells it why (it then says "Couldn’t
// update Pellwick"); nothing waits for it.
shell::Status start_put_back(const shell::Launch& launch, Handover told, const KeptFolder& kept,
                             const std::string& why) {
    // `told` is a copy: what the caller put in the handover, such as the page to resume, goes
    // along with the reason. Success means only that the process was spawned.
    told.rolled_back_version = kept.version;
    told.rollback_reason = why;
    auto again = start_with_handover(launch, told);
    if (!again)
        return fail(again.error());
    ::close(again->channel);
    return {};
}

} // namespace

// The hard limit is tested before CPU use, so a busy process is ended too. With the default limits
// (30, 180 and 8 s), at 40 s a last growth at 35 s still waits, one at 31 s is Hung, and no growth
// at all is Hung from 30 s on.
WaitVerdict judge_wait(std::chrono::milliseconds elapsed,
                       std::optional<std::chrono::milliseconds> last_cpu_growth,
                       const WaitLimits& limits) {
    if (elapsed < limits.first)
        return WaitVerdict::Wait;
    if (elapsed >= limits.hard)
        return WaitVerdict::TooLong;
    if (last_cpu_growth && elapsed - *last_cpu_growth <= limits.idle)
        return WaitVerdict::Wait;
    return WaitVerdict::Hung;
}

// Reads all of /proc first and sums afterwards, because a process may be listed before its parent.
// The sum can fall when a process ends, so callers should look for growth only.
std::optional<unsigned long long> session_cpu_time(pid_t leader) {
    struct Entry {
        pid_t parent = 0;
        pid_t session = 0;
        unsigned long long cpu = 0;
    };
    std::map<pid_t, Entry> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    while (dirent* item = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view name(item->d_name);
        // The whole name must be a number: "self" and "12ab" are both passed over.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
                name.data() + name.size() ||
            pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(name) + "/stat");
        std::string stat;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(in, stat))
            continue;
        // The command name may hold anything, spaces and parentheses too: the fields follow the
        // last parenthesis.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        Entry entry;
        pid_t group = 0;
        if (!(fields >> state >> entry.parent >> group >> entry.session))
            continue;
        std::string skipped;
        // After the session come seven fields of no use here (7 to 13 of the stat line); user and
        // system time are fields 14 and 15.
        for (int i = 0; i < 7; ++i)
            fields >> skipped;
        unsigned long long user = 0, system = 0;
        if (!(fields >> user >> system))
            continue;
        entry.cpu = user + system;
        processes[pid] = entry;
    }
    ::closedir(proc);
    // The web processes run in sandboxes that may start sessions of their own: descendants count.
    auto belongs = [&](pid_t pid) {
        // The entries were read at different moments, so parent links need not form a proper tree;
        // the depth limit ends the walk in any case.
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            auto found = processes.find(pid);
            if (found == processes.end())
                return false;
            // Say the leader is 500, its child 510 is in session 500, and 520, a child of 510, has
            // its own session: 520 does not match, but the step up to 510 does.
            if (pid == leader || found->second.session == leader)
                return true;
            pid = found->second.parent;
        }
        return false;
    };
    std::optional<unsigned long long> total;
    for (const auto& [pid, entry] : processes)
        if (belongs(pid))
            total = total.value_or(0) + entry.cpu;
    return total;
}

// On success the caller owns both the process and the channel; on failure both ends are closed
// here. Shutting the sending side marks the handover's end for the reader and leaves the way back
// open.
Result<Started> start_with_handover(const shell::Launch& launch, const Handover& handover) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail(
            Error::io(std::string("cannot make the restart channel: ") + std::strerror(errno)));
    // The handover is small: it fits the socket's buffer before anyone reads it.
    if (!send_all(ends[0], encode_handover(handover)) || ::shutdown(ends[0], SHUT_WR) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return fail(Error::io("cannot write the handover"));
    }
    shell::Launch with_channel = launch;
    // A process that was itself started this way may pass the variable on; a second entry would
    // make it unclear which one is read.
    std::erase_if(with_channel.environment, [](const std::string& entry) {
        return entry.starts_with(std::string(RESTART_CHANNEL_VARIABLE) + "=");
    });
    with_channel.environment.push_back(std::string(RESTART_CHANNEL_VARIABLE) + "=" +
                                       std::to_string(RESTART_CHANNEL_FD));
    // This process's copy of the far end is closed whether or not the spawn worked. Left open, it
    // would keep the new process's end from showing as a closed channel.
    auto pid = shell::spawn_launch(with_channel, ends[1], RESTART_CHANNEL_FD);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return fail(pid.error());
    }
    return Started{*pid, ends[0]};
}

// Leaves the process running and `why` untouched when the word comes.
StartOutcome await_start(const Started& started, const WaitLimits& limits, std::string& why,
                         const base::Clock& clock) {
    const auto begun = clock.now();
    auto seconds = [](std::chrono::milliseconds time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count());
    };
    std::string heard;
    std::optional<unsigned long long> cpu;
    std::optional<std::chrono::milliseconds> last_growth;
    // Set back one second so that the first pass takes a sample; growth needs two.
    auto sampled = begun - 1s;
    for (;;) {
        const auto now = clock.now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - begun);
        if (now - sampled >= 1s) {
            sampled = now;
            auto time = session_cpu_time(started.pid);
            // A missing sample never counts as growth, and a lower one becomes the new baseline.
            if (time && cpu && *time > *cpu)
                last_growth = elapsed;
            cpu = time;
        }
        const auto verdict = judge_wait(elapsed, last_growth, limits);
        if (verdict != WaitVerdict::Wait) {
            why = verdict == WaitVerdict::TooLong
                      ? "its window did not show within " + seconds(limits.hard) + " s"
                      : "its window did not show within " + seconds(elapsed) +
                            " s and it used no CPU time for " + seconds(limits.idle) + " s";
            end_process(started.pid);
            return StartOutcome::TimedOut;
        }
        pollfd ready{started.channel, POLLIN, 0};
        // The timeout bounds how late a limit or a silent exit is noticed. A closed channel also
        // answers above zero, and recv then gives 0.
        int r = ::poll(&ready, 1, 200);
        if (r > 0) {
            char buffer[64];
            ssize_t n = ::recv(started.channel, buffer, sizeof buffer, 0);
            if (n > 0) {
                heard.append(buffer, size_t(n));
                // A stream may deliver the word in pieces, so it is compared only as it
                // accumulates; bytes after it are ignored.
                if (heard.starts_with(STARTED_WORD))
                    return StartOutcome::Started;
                if (heard.size() >= STARTED_WORD.size()) {
                    why = "it answered something else";
                    end_process(started.pid);
                    return StartOutcome::Exited;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The channel closed: the process ended, or let go of it without a word.
        }
        int status = 0;
        // A process that ended closes the channel a moment before it can be reaped: the
        // kernel's moment, on the real clock.
        const auto reap_until = Clock::now() + (r > 0 ? std::chrono::milliseconds(500) : 0ms);
        pid_t done = 0;
        // waitpid runs at least once, even without any grace time.
        while ((done = ::waitpid(started.pid, &status, WNOHANG)) == 0 && Clock::now() < reap_until)
            std::this_thread::sleep_for(10ms);
        if (done == started.pid) {
            why = describe_exit(status);
            return StartOutcome::Exited;
        }
        // Returning matters here: a closed channel makes each further poll answer at once, and the
        // loop would spin.
        if (r > 0) {
            // Closed without the word and still running: it will not report.
            why = "it closed the restart channel without starting";
            end_process(started.pid);
            return StartOutcome::Exited;
        }
    }
}

shell::Status roll_back_crashed_version(const KeptFolder& kept,
                                        const std::filesystem::path& support_dir,
                                        const shell::Launch& launch) {
    const std::string why =
        "it ended by a crash on " + std::to_string(CRASH_ENDS_TO_ROLL_BACK) + " starts in a row";
    say("Pellwick " + kept.version + " did not run (" + why + "); putting " + kept.previous +
        " back");
    // The empty path selects the system's pkexec, and Failed lists the version at once.
    if (auto back = roll_back(kept, support_dir, {}, RollbackCause::Failed); !back)
        return fail(back.error());
    return start_put_back(launch, {}, kept, why);
}

// The plan is moved into the closure, which may run long after the caller returned. With a kept
// folder it blocks until the new version reports, ends or runs out of time.
shell::Relauncher update_relauncher(RestartPlan plan) {
    return [plan = std::move(plan)](const shell::Launch& launch) -> shell::Status {
        auto started = start_with_handover(launch, plan.handover);
        if (!plan.kept) {
            if (!started)
                return fail(started.error());
            ::close(started->channel);
            return {};
        }
        std::string why;
        RollbackCause cause = RollbackCause::Failed;
        if (started) {
            auto outcome = await_start(*started, plan.wait, why);
            ::close(started->channel);
            // Started: on probation, the kept folder stays until the new version proves itself.
            if (outcome == StartOutcome::Started)
                return {};
            // A time-out only marks the version slow the first time, where Failed, also used when
            // the spawn itself fails, lists it at once.
            if (outcome == StartOutcome::TimedOut)
                cause = RollbackCause::TimedOut;
        } else {
            why = started.error().message;
        }
        const KeptFolder& kept = *plan.kept;
        say("Pellwick " + kept.version + " did not start (" + why + "); putting " + kept.previous +
            " back");
        if (auto back = roll_back(kept, plan.support_dir, plan.pkexec, cause); !back)
            return fail(Error::io(
                "Pellwick " + kept.version + " did not start (" + why +
                ") and the previous version could not be put back: " + back.error().message));
        return start_put_back(launch, plan.handover, kept, why);
    };
}

} // namespace pellwick::updates
