/*
 * Starts an unpacked program with `--self-check`, collects what it prints and how it ended, and
 * turns that into a pass or a reason for refusal. Running and judging are separate:
 * run_start_check fills a StartCheckRun, which judge_start_check reads without touching any
 * process, and start_check chains the two. The run loop alternates between asking whether the
 * child has ended and draining two non-blocking pipes. It then kills the child's process group,
 * reaps the child and drains once more, in that order.
 */
#include "updates/install/start_check.h"

#include "base/fd.h"
#include "base/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellwick::updates {

using shell::Error;
using shell::fail;
using shell::Result;
using shell::Status;
using Clock = std::chrono::steady_clock;
using base::OwnedFd;

namespace {

constexpr std::string_view FAILED = "the new version did not pass its start check: ";

Error io_error(const std::string& what, int err) {
    return Error::io(what + ": " + std::strerror(err));
}

// Reads what is there from `fd` into `sink` (bounded); false once the stream has ended.
bool drain(int fd, std::string& sink) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Reading goes on past the limit so that a talkative program does not block on a full
            // pipe. With 65000 bytes kept and 4096 just read, room is 536: those are appended and
            // the other 3560 dropped.
            size_t room =
                START_CHECK_OUTPUT_LIMIT - std::min(sink.size(), START_CHECK_OUTPUT_LIMIT);
            sink.append(buffer, std::min(size_t(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the pipe is empty but a writer still holds it. End of file (0) or another
        // error gives false, and the caller stops polling that stream.
        return n < 0 && errno == EAGAIN;
    }
}

// The last lines of what the program said on standard error, for the reason.
std::string said(std::string_view errors) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' '))
        errors.remove_suffix(1);
    constexpr size_t SHOWN = 400;
    // Cuts by bytes, not lines, so the text shown may begin in the middle of a line.
    if (errors.size() > SHOWN)
        errors = errors.substr(errors.size() - SHOWN);
    return errors.empty() ? std::string() : ": " + std::string(errors);
}

} // namespace

Result<StartCheckRun> run_start_check(const std::filesystem::path& program,
                                      const StartCheckOptions& options) {
    const std::string path = program.string();
    OwnedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null)
        return fail(io_error("cannot open /dev/null", errno));
    int out_fds[2], err_fds[2];
    // Non-blocking because drain reads until nothing is left; on a blocking pipe its last read
    // would hang while the program is silent.
    if (::pipe2(out_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(io_error("cannot make a pipe", errno));
    OwnedFd out_parent(out_fds[0]), out_child(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(io_error("cannot make a pipe", errno));
    OwnedFd err_parent(err_fds[0]), err_child(err_fds[1]);
    // The writing ends block, as a program's standard streams do.
    (void)::fcntl(out_child.fd, F_SETFL, 0);
    (void)::fcntl(err_child.fd, F_SETFL, 0);

    base::Spawn what;
    what.program = program;
    what.argv = {path, "--self-check"};
    what.environment = options.environment;
    what.descriptors = {{null.fd, 0}, {out_child.fd, 1}, {err_child.fd, 2}};
    // No descriptor of this process reaches the program (a lock, a socket, a channel), and its
    // own group lets the limit end everything it started.
    what.close_others = true;
    what.group = base::Spawn::Group::Own;
    if (options.user)
        what.user = base::Spawn::User{options.user->uid, options.user->gid};
    auto spawned = base::spawn(what);
    if (!spawned && !spawned.error().program)
        return fail(Error::io(spawned.error().message));
    // The child could not run the program. This counts as a completed run with status 127, so
    // judge_start_check reports it like any non-zero exit, with the reason in errors.
    if (!spawned) {
        // As a shell says it: the program was not run.
        StartCheckRun run;
        run.status = 127;
        run.errors = std::string("cannot run the program: ") + std::strerror(spawned.error().error);
        return run;
    }
    const pid_t pid = *spawned;
    // The parent's copies of the writing ends must go, or the pipes would never report end of
    // file.
    out_child = OwnedFd();
    err_child = OwnedFd();

    StartCheckRun run;
    const auto deadline = Clock::now() + options.limit;
    bool out_open = true, err_open = true;
    for (;;) {
        // Zeroed because waitid also returns 0 under WNOHANG when the child is still running;
        // si_pid then stays 0 and does not match.
        siginfo_t info{};
        // Not reaped yet: its id, and so its group's, cannot be taken by another process.
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        // poll skips a negative descriptor. A finished stream left in the set would report a
        // hang-up at once each time and turn the loop into a busy one.
        pollfd fds[2] = {{out_open ? out_parent.fd : -1, POLLIN, 0},
                         {err_open ? err_parent.fd : -1, POLLIN, 0}};
        // Short waits: the program's end is seen even when something it started keeps its
        // output open.
        (void)::poll(fds, 2, int(std::min<long long>(left.count(), 100)));
        if (out_open)
            out_open = drain(out_parent.fd, run.output);
        if (err_open)
            err_open = drain(err_parent.fd, run.errors);
    }
    ::kill(-pid, SIGKILL);
    // Only now is the child reaped, after the kill that needed its group id. If it had already
    // ended by itself, the kill does not change the status collected here.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Picks up what was written between the last drain and the end.
    if (out_open)
        (void)drain(out_parent.fd, run.output);
    if (err_open)
        (void)drain(err_parent.fd, run.errors);
    // After a timeout status stays -1 and signal 0, so the SIGKILL sent above is not reported as
    // the program's own end.
    if (!run.timed_out && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    else if (!run.timed_out && WIFSIGNALED(wstatus))
        run.signal = WTERMSIG(wstatus);
    return run;
}

Status judge_start_check(const StartCheckRun& run, std::string_view version,
                         std::chrono::milliseconds limit) {
    auto failed = [](const std::string& reason) {
        return fail(Error::invalid(std::string(FAILED) + reason));
    };
    // The order matters: a timed-out or signalled run still has status -1, which the exit status
    // test would otherwise report as an exit.
    if (run.timed_out)
        return failed(
            "it did not finish within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s" +
            said(run.errors));
    if (run.signal)
        return failed("it was ended by signal " + std::to_string(run.signal) + " (" +
                      (sigdescr_np(run.signal) ? sigdescr_np(run.signal) : "unknown") + ")" +
                      said(run.errors));
    if (run.status != 0)
        return failed("it exited with status " + std::to_string(run.status) + said(run.errors));
    // Only the kept part of the output is searched, so a version line beyond
    // START_CHECK_OUTPUT_LIMIT counts as missing.
    std::string_view output = run.output;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline is still examined; the rest then becomes empty and ends
        // the loop.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        constexpr std::string_view NAME = "version ";
        if (!line.starts_with(NAME))
            continue;
        line.remove_prefix(NAME.size());
        // The first version line decides, and the match is exact: for 0.2.1, "version 0.2.1"
        // passes, while a trailing space or carriage return fails.
        if (line == version)
            return {};
        return failed("it names version " + std::string(line) + ", not " + std::string(version));
    }
    return failed("it names no version");
}

Status start_check(const std::filesystem::path& program, std::string_view version,
                   const StartCheckOptions& options) {
    auto run = run_start_check(program, options);
    // Adds the prefix here because run_start_check's errors lack it; those of judge_start_check
    // already carry it.
    if (!run)
        return fail(Error::io(std::string(FAILED) + run.error().message));
    return judge_start_check(*run, version, options.limit);
}

} // namespace pellwick::updates
