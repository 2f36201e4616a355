/*
 * Starts the replacement process over a socket pair that carries the handover one way and the
 * started word the other, and falls back to the kept folder when that word does not come. The
 * closure from update_relauncher drives it: start_with_handover, then await_start if a folder was
 * kept, then either deleting that folder or rolling back and starting once more. The reason for a
 * failure travels as text in `why` to standard error, the returned error and the second handover.
 * Started carries the pid and this side's channel end together, and whoever receives it closes the
 * channel.
 */
#include "updates/update_restart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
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

// send() may take only part of the text, so each round drops what went out: 100 bytes with 60
// taken leave 40 for the next. MSG_NOSIGNAL makes a closed peer an ordinary error here instead of
// a SIGPIPE that could end this process.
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

// `pid` must be a child's real pid, since kill() gives zero and negative numbers a group meaning.
// The second kill reaches the child even if no group carries its number. The blocking wait then
// collects it so that no zombie stays; only an interrupted wait is repeated.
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

Result<Started> start_with_handover(const shell::Launch& launch, const Handover& handover) {
    int ends[2];
    // Close-on-exec keeps both ends from leaking into programs this process starts; the child's
    // end is handed to spawn_launch explicitly.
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
    // This process may itself have been started with the variable, and a second entry of the same
    // name would be ambiguous. The "=" in the prefix spares variables whose names merely begin
    // alike.
    std::erase_if(with_channel.environment, [](const std::string& entry) {
        return entry.starts_with(std::string(RESTART_CHANNEL_VARIABLE) + "=");
    });
    with_channel.environment.push_back(std::string(RESTART_CHANNEL_VARIABLE) + "=" +
                                       std::to_string(RESTART_CHANNEL_FD));
    // This process's copy of the child's end is closed whether or not the spawn worked. Left open,
    // it would keep the channel alive after the child ended, and await_start would never see it
    // close.
    auto pid = shell::spawn_launch(with_channel, ends[1], RESTART_CHANNEL_FD);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return fail(pid.error());
    }
    return Started{*pid, ends[0]};
}

StartOutcome await_start(const Started& started, std::chrono::milliseconds wait, std::string& why) {
    // The deadline is fixed once, on a clock that does not jump, so interrupted calls and partial
    // answers cannot stretch the wait.
    const auto deadline = Clock::now() + wait;
    std::string heard;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remainder is cut to whole milliseconds, so less than one left counts as expired, and
        // a `wait` of zero or less times out before the first poll. The message cuts to whole
        // seconds: 1500 ms reads "1 s".
        if (left.count() <= 0) {
            why = "its window did not show within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                  " s";
            end_process(started.pid);
            return StartOutcome::TimedOut;
        }
        pollfd ready{started.channel, POLLIN, 0};
        // Polls last 200 ms at most, so that the process's end is noticed even while something
        // else holds its channel end open. The cap also keeps the value within an int.
        int r = ::poll(&ready, 1, int(std::min<long long>(left.count(), 200)));
        if (r > 0) {
            char buffer[64];
            ssize_t n = ::recv(started.channel, buffer, sizeof buffer, 0);
            if (n > 0) {
                // A stream may deliver the word in pieces, so they are gathered across rounds.
                // Bytes after the word do no harm, but once as many bytes as the word has are here
                // without a match, no later byte can make one.
                heard.append(buffer, size_t(n));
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
        // Reached after a quiet poll, a failed one or a closed channel. Only the closed channel
        // gets the 500 ms of grace, looked at every 10 ms; otherwise waitpid is asked once and the
        // outer loop goes on.
        int status = 0;
        // A process that ended closes the channel a moment before it can be reaped.
        const auto reap_until = Clock::now() + (r > 0 ? std::chrono::milliseconds(500) : 0ms);
        pid_t done = 0;
        while ((done = ::waitpid(started.pid, &status, WNOHANG)) == 0 && Clock::now() < reap_until)
            std::this_thread::sleep_for(10ms);
        if (done == started.pid) {
            why = describe_exit(status);
            return StartOutcome::Exited;
        }
        if (r > 0) {
            // Closed without the word and still running: it will not report.
            why = "it closed the restart channel without starting";
            end_process(started.pid);
            return StartOutcome::Exited;
        }
    }
}

shell::Relauncher update_relauncher(RestartPlan plan) {
    return [plan = std::move(plan)](const shell::Launch& launch) -> shell::Status {
        auto started = start_with_handover(launch, plan.handover);
        // With no folder to return to, the outcome of the start could not change anything, so the
        // channel is closed at once. The handover already lies in the other end's buffer.
        if (!plan.kept) {
            if (!started)
                return fail(started.error());
            ::close(started->channel);
            return {};
        }
        std::string why;
        if (started) {
            auto outcome = await_start(*started, plan.wait, why);
            ::close(started->channel);
            if (outcome == StartOutcome::Started) {
                // Proven: the kept folder is not needed any more.
                std::error_code ignored;
                // The error_code overload does not throw, and a folder that cannot be deleted does
                // not turn a proven start into a failure.
                std::filesystem::remove_all(plan.kept->kept, ignored);
                remove_kept_record(plan.support_dir);
                return {};
            }
        } else {
            // A process that could not be spawned at all is handled like one that failed to start:
            // the rollback below runs for both.
            why = started.error().message;
        }
        const KeptFolder& kept = *plan.kept;
        say("Pellwick " + kept.version + " did not start (" + why + "); putting " + kept.previous +
            " back");
        if (auto back = roll_back(kept, plan.support_dir); !back)
            return fail(Error::io(
                "Pellwick " + kept.version + " did not start (" + why +
                ") and the previous version could not be put back: " + back.error().message));
        Handover told = plan.handover;
        // Only the copy carries these two fields; the plan's own handover stays as it was given.
        told.rolled_back_version = kept.version;
        told.rollback_reason = why;
        // This second start is not waited for, as there is no further version to fall back on.
        auto again = start_with_handover(launch, told);
        if (!again)
            return fail(again.error());
        ::close(again->channel);
        return {};
    };
}

} // namespace pellwick::updates
