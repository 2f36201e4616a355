#include "updates/restart/probation.h"

#include "base/atomic_write.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {

namespace fs = std::filesystem;
using shell::Error;
using shell::fail;
using shell::Status;

namespace {

constexpr std::string_view RECORD = "update-probation";

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `work` on a thread of its own and waits at most `limit` for it: a support folder on a
// hung file system must not hold the start or the end for ever. A late thread finishes alone.
template <typename T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> work) {
    try {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
        auto result = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        if (result.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        return result.get();
    } catch (const std::exception&) {
        // No thread, or the work itself failed: as if the folder had not answered.
        return std::nullopt;
    }
}

// Whether `pid` still runs a program from `installed`: a pid used again by anything else does not.
bool runs_from(pid_t pid, const fs::path& installed) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec)
        return false;
    // A replaced executable reads "… (deleted)": it ran from here all the same.
    return exe.native().starts_with(installed.native() + "/");
}

} // namespace

std::optional<Probation> parse_probation(std::string_view text) {
    Probation probation;
    bool has_version = false, has_installed = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        std::istringstream fields(value);
        if (name == "version") {
            probation.version = value;
            has_version = !value.empty();
        } else if (name == "installed") {
            probation.installed = value;
            has_installed = !value.empty();
        } else if (name == "clean-exits") {
            if (!(fields >> probation.clean_exits))
                return std::nullopt;
        } else if (name == "crash-ends") {
            if (!(fields >> probation.crash_ends))
                return std::nullopt;
        } else if (name == "proven") {
            probation.proven = true;
        } else if (name == "session") {
            ProbationSession session;
            std::string survived;
            if (!(fields >> session.started >> session.pid >> session.boot_id))
                return std::nullopt;
            session.survived = (fields >> survived) && survived == "survived";
            probation.session = session;
        }
    }
    if (!has_version || !has_installed)
        return std::nullopt;
    return probation;
}

std::string serialize_probation(const Probation& probation) {
    std::string text = "version " + probation.version + "\ninstalled " +
                       probation.installed.string() + "\nclean-exits " +
                       std::to_string(probation.clean_exits) + "\ncrash-ends " +
                       std::to_string(probation.crash_ends) + "\n";
    if (probation.proven)
        text += "proven\n";
    if (const auto& session = probation.session)
        text += "session " + std::to_string(session->started) + " " + std::to_string(session->pid) +
                " " + (session->boot_id.empty() ? "-" : session->boot_id) +
                (session->survived ? " survived" : "") + "\n";
    return text;
}

StartJudgement judge_start(Probation probation, const ThisStart& start) {
    if (probation.proven || probation.clean_exits >= CLEAN_EXITS_TO_PROVE)
        return {std::move(probation), StartVerdict::Proven, false};
    if (const auto& session = probation.session) {
        const bool this_boot = !start.boot_id.empty() && session->boot_id == start.boot_id;
        // Another instance of it runs: this start hands over to it and is no session of its own.
        if (this_boot && start.session_process_alive)
            return {std::move(probation), StartVerdict::Run, false};
        // Ended without the clean end: a signal. A power loss (another boot) or a death after
        // the first minutes says nothing about the release.
        if (this_boot && !session->survived)
            ++probation.crash_ends;
        probation.session.reset();
    }
    if (probation.crash_ends >= CRASH_ENDS_TO_ROLL_BACK)
        return {std::move(probation), StartVerdict::RollBack, true};
    probation.session = ProbationSession{start.now, start.pid, start.boot_id, false};
    return {std::move(probation), StartVerdict::Run, true};
}

std::optional<Probation> judge_clean_end(Probation probation, pid_t pid) {
    if (!probation.session || probation.session->pid != pid)
        return std::nullopt;
    probation.session.reset();
    ++probation.clean_exits;
    probation.crash_ends = 0;
    if (probation.clean_exits >= CLEAN_EXITS_TO_PROVE)
        probation.proven = true;
    return probation;
}

std::optional<Probation> read_probation(const fs::path& support_dir) {
    std::ifstream in(support_dir / RECORD);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_probation(text.str());
}

Status write_probation(const fs::path& support_dir, const Probation& probation) {
    if (probation.version.find('\n') != std::string::npos ||
        probation.installed.native().find('\n') != std::string::npos)
        return fail(Error::invalid("a probation record cannot hold a line break"));
    return base::write_file_atomically(support_dir / RECORD, serialize_probation(probation));
}

void remove_probation(const fs::path& support_dir) {
    std::error_code ignored;
    fs::remove(support_dir / RECORD, ignored);
}

std::string current_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

ProbationStart begin_probation_start(const fs::path& support_dir, const fs::path& installed,
                                     std::string_view running, std::chrono::milliseconds limit) {
    if (support_dir.empty())
        return {};
    const pid_t self = ::getpid();
    auto step = within<ProbationStart>(
        limit, [support_dir, installed, running = std::string(running), self]() -> ProbationStart {
            auto kept = read_kept_record(support_dir);
            if (!kept || kept->installed != installed || kept->version != running)
                return {};
            auto probation = read_probation(support_dir);
            if (!probation || probation->version != running || probation->installed != installed)
                probation = Probation{running, installed, 0, 0, false, std::nullopt};
            ThisStart start{now_seconds(), self, current_boot_id(), false};
            if (probation->session)
                start.session_process_alive = runs_from(probation->session->pid, installed);
            auto judged = judge_start(std::move(*probation), start);
            if (judged.write)
                if (auto written = write_probation(support_dir, judged.probation); !written)
                    std::fprintf(stderr, "Pellwick: %s\n", written.error().message.c_str());
            return {judged.verdict, std::move(kept)};
        });
    if (!step) {
        std::fprintf(stderr, "Pellwick: %s did not answer; this start is not watched\n",
                     support_dir.c_str());
        return {};
    }
    return std::move(*step);
}

void end_probation_session(const fs::path& support_dir, std::chrono::milliseconds limit) {
    if (support_dir.empty())
        return;
    const pid_t self = ::getpid();
    (void)within<bool>(limit, [support_dir, self] {
        auto probation = read_probation(support_dir);
        if (!probation)
            return false;
        auto closed = judge_clean_end(std::move(*probation), self);
        return closed && write_probation(support_dir, *closed).has_value();
    });
}

void watch_probation_session(const fs::path& support_dir, std::chrono::milliseconds survived_after,
                             std::chrono::milliseconds proven_after) {
    const pid_t self = ::getpid();
    auto mark = [support_dir, self](auto change) {
        auto probation = read_probation(support_dir);
        if (!probation || !probation->session || probation->session->pid != self)
            return std::optional<Probation>();
        change(*probation);
        if (!write_probation(support_dir, *probation))
            return std::optional<Probation>();
        return probation;
    };
    try {
        std::thread([mark, support_dir, survived_after, proven_after] {
            std::this_thread::sleep_for(survived_after);
            if (!mark([](Probation& p) { p.session->survived = true; }))
                return;
            std::this_thread::sleep_for(proven_after - survived_after);
            auto proven = mark([](Probation& p) { p.proven = true; });
            if (!proven)
                return;
            if (auto kept = read_kept_record(support_dir);
                kept && kept->installed == proven->installed && kept->version == proven->version)
                remove_proven_kept_folder(*kept, support_dir);
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace pellwick::updates
