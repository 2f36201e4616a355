// The undo of an update that does not start: the handover between the two instances, the wait for
// the new one's word, putting the kept folder back, and what the next start settles.
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/installation.h"
#include "updates/package_builder.h"
#include "updates/restart/probation.h"
#include "updates/restart/rollback.h"
#include "updates/restart/update_restart.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;
using namespace std::chrono_literals;

TEST(Handover, ItsFieldsArriveOnceOverTheSharedSocketAndTheWordGoesBack) {
    const std::vector<Handover> cases = {
        {},
        {"https://app.example/alerts?x=1#top", std::nullopt, ""},
        {std::nullopt, "0.2.1", "it exited with status 1"},
        // A value cannot add a line of its own.
        {"https://app.example/a\nrolled-back 9.9.9", "0.2.1", "two\nlines"},
    };
    for (const auto& sent : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        std::string text = encode_handover(sent);
        ASSERT_EQ(::send(ends[0], text.data(), text.size(), 0), ssize_t(text.size()));
        ::shutdown(ends[0], SHUT_WR);
        auto channel = RestartChannel::adopt(ends[1]);
        Handover expected = sent;
        for (auto* field : {&expected.resume_url, &expected.rolled_back_version})
            if (*field)
                std::replace(field->value().begin(), field->value().end(), '\n', ' ');
        std::replace(expected.rollback_reason.begin(), expected.rollback_reason.end(), '\n', ' ');
        EXPECT_EQ(channel->handover(), expected) << text;
        channel->report_started();
        channel->report_started();
        char buffer[32];
        ssize_t n = ::recv(ends[0], buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, size_t(std::max<ssize_t>(n, 0))), STARTED_WORD);
        ::close(ends[0]);
    }
    // A peer that is gone: no signal ends the reporter.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[0]);
    RestartChannel::adopt(ends[1])->report_started();
}

TEST(Handover, AnInheritedChannelNeedsItsNameAndASocketAndWhatItNamesIsNeverPassedOn) {
    ::unsetenv(std::string(RESTART_CHANNEL_VARIABLE).c_str());
    EXPECT_EQ(RestartChannel::inherit(), nullptr);
    TempDir dir("handover");
    const int file = ::open((dir.path() / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    // Not taken, and the name is gone either way; a descriptor it names is closed.
    struct Case {
        const char* name;
        int fd;
        bool closed;
    } cases[] = {
        {"3", RESTART_CHANNEL_FD, true}, // a plain file, not the channel
        {"9", 9, true},                  // a descriptor other than the channel's
        {"09", 9, true},
        {"1", 1, false}, // standard output is not its to close
        {"3x", RESTART_CHANNEL_FD, false},
        {"", RESTART_CHANNEL_FD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fd > STDERR_FILENO) {
            ASSERT_EQ(::dup2(file, c.fd), c.fd);
        }
        ::setenv(std::string(RESTART_CHANNEL_VARIABLE).c_str(), c.name, 1);
        EXPECT_EQ(RestartChannel::inherit(), nullptr);
        EXPECT_EQ(std::getenv(std::string(RESTART_CHANNEL_VARIABLE).c_str()), nullptr);
        EXPECT_EQ(is_open(c.fd), !c.closed);
        if (c.fd > STDERR_FILENO)
            ::close(c.fd);
    }
    ::close(file);
}

shell::Launch shell_launch(const std::string& script) {
    shell::Launch launch{"/bin/sh", {"sh", "-c", script}, {}};
    for (char** entry = environ; *entry; ++entry)
        launch.environment.emplace_back(*entry);
    return launch;
}

TEST(AwaitStart, TheWordAnExitOrTheTimeLimitDecide) {
    struct Case {
        std::string script;
        StartOutcome outcome;
        std::string why;
    };
    const std::vector<Case> cases = {
        // The new instance reads the handover from the inherited descriptor and answers on it.
        {"test \"$PELLWICK_RESTART_CHANNEL\" = 3 && grep -q '^resume https://app.example/apps$' "
         "<&3 && printf 'started\\n' >&3 && sleep 5",
         StartOutcome::Started, ""},
        {"exit 3", StartOutcome::Exited, "it exited with status 3"},
        {"kill -SEGV $$", StartOutcome::Exited, "it was ended by signal 11"},
        {"exec 3>&-; sleep 5", StartOutcome::Exited, "it closed the restart channel"},
        {"sleep 5", StartOutcome::TimedOut, "its window did not show within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto started = start_with_handover(shell_launch(c.script),
                                           Handover{"https://app.example/apps", {}, ""});
        ASSERT_TRUE(started) << started.error().message;
        std::string why;
        // The wait's clock moves only for the case that is to run out of time: the others are
        // decided by what the process does, however slowly the machine runs it.
        testing::TestClock clock;
        auto outcome = std::async(std::launch::async, [&] {
            return await_start(*started, {1500ms, 1500ms, 1000ms}, why, clock);
        });
        while (c.outcome == StartOutcome::TimedOut &&
               outcome.wait_for(10ms) != std::future_status::ready)
            clock.advance(100ms);
        EXPECT_EQ(outcome.get(), c.outcome);
        EXPECT_TRUE(why.starts_with(c.why)) << why;
        if (c.outcome != StartOutcome::Started) {
            // Ended and reaped.
            EXPECT_EQ(::kill(started->pid, 0), -1);
        } else {
            ::kill(started->pid, SIGKILL);
            ::waitpid(started->pid, nullptr, 0);
        }
        ::close(started->channel);
    }
}

TEST(AwaitStart, ASlowStartStillUsingCpuTimeIsWaitedForUpToTheHardLimit) {
    struct Case {
        std::string script;
        WaitLimits limits;
        StartOutcome outcome;
        std::string why;
        std::chrono::milliseconds at_least;
    };
    const std::vector<Case> cases = {
        // Busy past the first wait, then it reports: not ended.
        {"timeout 2.5 sh -c 'while :; do :; done'; printf 'started\\n' >&3; sleep 5",
         {1000ms, 8000ms, 1000ms},
         StartOutcome::Started,
         "",
         2500ms},
        // Busy for ever: the hard limit ends it.
        {"while :; do :; done",
         {1000ms, 3000ms, 1000ms},
         StartOutcome::TimedOut,
         "its window did not show within 3 s",
         3000ms},
        // Using no CPU time after the first wait: hung, not waited for any longer.
        {"sleep 30",
         {1000ms, 20000ms, 1000ms},
         StartOutcome::TimedOut,
         "its window did not show within 1 s and it used no CPU time",
         1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Before the start: the script's own times run from its start.
        const auto begun = std::chrono::steady_clock::now();
        auto started = start_with_handover(shell_launch(c.script), Handover{});
        ASSERT_TRUE(started) << started.error().message;
        std::string why;
        EXPECT_EQ(await_start(*started, c.limits, why), c.outcome);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_TRUE(why.starts_with(c.why)) << why;
        EXPECT_GE(took, c.at_least);
        if (c.outcome == StartOutcome::TimedOut) {
            EXPECT_LT(took, c.at_least + 4s);
        }
        ::kill(-started->pid, SIGKILL);
        ::kill(started->pid, SIGKILL);
        ::waitpid(started->pid, nullptr, 0);
        ::close(started->channel);
    }
}

TEST(AwaitStart, TheWaitGoesOnOnlyWhileCpuTimeGrowsAndNeverPastTheHardLimit) {
    const WaitLimits limits{30s, 180s, 8s};
    struct Case {
        std::chrono::milliseconds elapsed;
        std::optional<std::chrono::milliseconds> last_growth;
        WaitVerdict verdict;
    };
    const std::vector<Case> cases = {
        {10s, std::nullopt, WaitVerdict::Wait}, // the first wait holds whatever it does
        {29s, 1s, WaitVerdict::Wait},
        {30s, std::nullopt, WaitVerdict::Hung}, // never seen using CPU time
        {30s, 25s, WaitVerdict::Wait},          // grew 5 s ago
        {60s, 52s, WaitVerdict::Wait},          // exactly the idle window
        {60s, 51s, WaitVerdict::Hung},          // idle for longer than it
        {179s, 178s, WaitVerdict::Wait},
        {180s, 180s, WaitVerdict::TooLong}, // busy, but the hard limit is reached
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_wait(c.elapsed, c.last_growth, limits), c.verdict)
            << c.elapsed.count() << " " << (c.last_growth ? c.last_growth->count() : -1);
    // A retry's wait is longer in both of its bounds.
    EXPECT_GT(START_PROOF_RETRY_WAIT.first, START_PROOF_WAIT.first);
    EXPECT_GT(START_PROOF_RETRY_WAIT.hard, START_PROOF_WAIT.hard);
}

TEST(SessionCpuTime, CountsTheSessionAndItsDescendantsOnly) {
    // The leader only waits; its child, in the same session, spins.
    auto started = start_with_handover(shell_launch("sh -c 'while :; do :; done' & wait"), {});
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(300ms);
    auto first = session_cpu_time(started->pid);
    std::this_thread::sleep_for(500ms);
    auto second = session_cpu_time(started->pid);
    ASSERT_TRUE(first && second);
    EXPECT_GT(*second, *first);
    // This process is no part of that session.
    EXPECT_FALSE(session_cpu_time(started->pid + 100000).has_value());
    ::kill(-started->pid, SIGKILL);
    ::waitpid(started->pid, nullptr, 0);
    ::close(started->channel);
}

using std::chrono::sys_seconds;
constexpr sys_seconds DAY0{std::chrono::seconds(1'800'000'000)};
constexpr auto Listed = RolledBack::Kind::Listed;
constexpr auto SlowOnce = RolledBack::Kind::SlowOnce;

TEST(RolledBackVersions, LinesOfBothFormatsAreRead) {
    struct Case {
        std::string text;
        RolledBackList list;
    };
    const sys_seconds file_time = DAY0 - std::chrono::days(2);
    const std::vector<Case> cases = {
        {"", {}},
        // An older program's file: one version a line, listed since the file was written.
        {"0.2.1\n0.2.3\n", {{"0.2.1", Listed, file_time}, {"0.2.3", Listed, file_time}}},
        {"0.2.1 listed 1800000000\n0.2.2 slow-once 1800000100\n",
         {{"0.2.1", Listed, DAY0}, {"0.2.2", SlowOnce, DAY0 + std::chrono::seconds(100)}}},
        // A line that says nothing known is left out; the others stay.
        {"0.2.1 forgotten 5\n\n0.2.4 listed\n0.2.5 listed 1800000000", {{"0.2.5", Listed, DAY0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rolled_back(c.text, file_time), c.list) << c.text;
        EXPECT_EQ(parse_rolled_back(serialize_rolled_back(c.list), {}), c.list) << c.text;
    }
}

TEST(RolledBackVersions, ATimeOutListsOnlyTheSecondTimeAndAFailureAtOnce) {
    struct Case {
        RolledBackList before;
        RollbackCause cause;
        RolledBack::Kind kind;
    };
    const std::vector<Case> cases = {
        {{}, RollbackCause::Failed, Listed},
        {{}, RollbackCause::TimedOut, SlowOnce},
        {{{"0.2.1", SlowOnce, DAY0}}, RollbackCause::TimedOut, Listed},
        {{{"0.2.1", SlowOnce, DAY0}}, RollbackCause::Failed, Listed},
        // A listing that comes back (it expired, or was retried) is listed again from now.
        {{{"0.2.1", Listed, DAY0}}, RollbackCause::TimedOut, SlowOnce},
    };
    const sys_seconds now = DAY0 + std::chrono::hours(1);
    for (const auto& c : cases) {
        RolledBackList other{{"0.1.9", Listed, DAY0}};
        RolledBackList before = other;
        before.insert(before.end(), c.before.begin(), c.before.end());
        auto after = note_rolled_back(before, "0.2.1", c.cause, now);
        other.push_back({"0.2.1", c.kind, now});
        EXPECT_EQ(after, other) << serialize_rolled_back(before);
    }
}

TEST(RolledBackVersions, AListingExpiresAndAHigherOfferSupersedesTheEntriesBelowIt) {
    const RolledBackList list = {
        {"0.2.1", Listed, DAY0},
        {"0.2.2", SlowOnce, DAY0},
        {"0.3.0", Listed, DAY0 - LISTING_EXPIRES},
        {"not-a-version", Listed, DAY0},
    };
    struct Case {
        std::string offered;
        std::vector<std::string> kept;
        OfferStanding standing;
    };
    const std::vector<Case> cases = {
        {"0.2.1", {"0.2.1", "0.2.2", "not-a-version"}, OfferStanding::Listed},
        {"0.2.2", {"0.2.2", "not-a-version"}, OfferStanding::SlowOnce},
        {"0.3.0", {"not-a-version"}, OfferStanding::Fresh}, // expired, and above the rest
        {"0.2.0", {"0.2.1", "0.2.2", "not-a-version"}, OfferStanding::Fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        auto pruned = prune_rolled_back(list, c.offered, DAY0);
        std::vector<std::string> kept;
        for (const auto& entry : pruned)
            kept.push_back(entry.version);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(standing_of(pruned, c.offered), c.standing);
    }
}

TEST(RolledBackVersions, AnOlderProgramsFileIsListedAsOldAsTheFileAndExpiresOnDisk) {
    TempDir support("rolled-back");
    const fs::path file = support.path() / "rolled-back-versions";
    struct Case {
        std::chrono::hours age;
        OfferStanding standing;
    };
    for (const auto& c : std::vector<Case>{{std::chrono::hours(1), OfferStanding::Listed},
                                           {std::chrono::hours(24 * 8), OfferStanding::Fresh}}) {
        std::ofstream(file) << "0.2.1\n0.2.3\n";
        const auto when = std::chrono::system_clock::now() - c.age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        EXPECT_EQ(offer_standing(support.path(), "0.2.1"), c.standing) << c.age.count();
        // A higher offer dropped what lay below it from the file, and only that.
        EXPECT_EQ(offer_standing(support.path(), "0.2.2"), OfferStanding::Fresh);
        EXPECT_EQ(rolled_back_standing(support.path(), "0.2.1"), OfferStanding::Fresh);
        EXPECT_EQ(rolled_back_standing(support.path(), "0.2.3"), c.standing);
    }
    // Remembering goes on in the new form, beside the old lines.
    std::ofstream(file) << "0.2.3\n";
    ASSERT_TRUE(remember_rolled_back(support.path(), "0.2.4", RollbackCause::TimedOut));
    EXPECT_EQ(rolled_back_standing(support.path(), "0.2.3"), OfferStanding::Listed);
    EXPECT_EQ(rolled_back_standing(support.path(), "0.2.4"), OfferStanding::SlowOnce);
    ASSERT_TRUE(remember_rolled_back(support.path(), "0.2.4", RollbackCause::TimedOut));
    EXPECT_EQ(rolled_back_standing(support.path(), "0.2.4"), OfferStanding::Listed);
}

TEST(UpdateRecords, AreReplacedWholeWhateverLiesBesideThem) {
    // An earlier writer's fixed-name leftover (a folder, or a link to a file of someone else's)
    // neither stops a record nor is written through.
    TempDir root("records");
    const fs::path support = root.path() / "support";
    const fs::path installed = root.path() / "Pellwick";
    const KeptFolder record{installed, kept_folder_for(installed), "0.2.1", "0.2.0"};
    const Probation probation{"0.2.1", installed, 1, 0, false, std::nullopt};
    const fs::path victim = root.path() / "victim";
    struct Case {
        std::string name;
        std::function<shell::Status()> write;
        std::function<bool()> read_back;
    };
    const std::vector<Case> cases = {
        {"kept-folder", [&] { return write_kept_record(support, record); },
         [&] { return read_kept_record(support) == record; }},
        {"rolled-back-versions", [&] { return remember_rolled_back(support, "0.2.1"); },
         [&] { return was_rolled_back(support, "0.2.1"); }},
        {"update-probation", [&] { return write_probation(support, probation); },
         [&] { return read_probation(support) == probation; }},
    };
    for (bool as_link : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (as_link ? " beside a link" : " beside a folder"));
            fs::remove_all(support);
            fs::create_directories(support);
            std::ofstream(victim) << "theirs";
            if (as_link)
                fs::create_symlink(victim, support / (c.name + ".new"));
            else
                fs::create_directories(support / (c.name + ".new") / "inside");
            auto written = c.write();
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_TRUE(c.read_back());
            std::ifstream theirs(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
            // Nothing of the writer's own is left beside the record.
            for (const auto& name : names_in(support))
                EXPECT_TRUE(name == c.name || name == c.name + ".new") << name;
        }
    }
}

class KeptFolders : public ::testing::Test {
protected:
    void SetUp() override {
        write_folder(installed, {{"pellwick", "new program"}});
        write_folder(kept_at, {{"pellwick", "old program"}});
        ASSERT_TRUE(write_kept_record(support, record));
    }
    std::string program_at(const fs::path& folder) {
        return folder_manifest(folder).at("pellwick");
    }

    TempDir root{"kept"};
    fs::path installed = root.path() / "apps" / "Pellwick";
    fs::path kept_at = root.path() / "apps" / "Pellwick (previous version)";
    fs::path support = root.path() / "support";
    KeptFolder record{installed, kept_at, "0.2.1", "0.2.0"};
};

TEST_F(KeptFolders, RollingBackPutsTheKeptFolderInPlaceAndRemembersTheVersion) {
    const auto old_program = program_at(kept_at);
    ASSERT_EQ(read_kept_record(support), record);
    ASSERT_TRUE(roll_back(record, support));
    EXPECT_EQ(program_at(installed), old_program);
    EXPECT_FALSE(fs::exists(kept_at));
    EXPECT_FALSE(read_kept_record(support));
    EXPECT_TRUE(was_rolled_back(support, "0.2.1"));
    EXPECT_FALSE(was_rolled_back(support, "0.2.2"));
    // Nothing kept: nothing changes.
    EXPECT_FALSE(roll_back(record, support));
    EXPECT_EQ(program_at(installed), old_program);
}

TEST_F(KeptFolders, TheNextStartSettlesOnlyWhatItsOwnFolderAndVersionsName) {
    const auto new_program = program_at(installed);
    const Probation proven{"0.2.1", installed, CLEAN_EXITS_TO_PROVE, 0, true, std::nullopt};
    const Probation on_probation{"0.2.1", installed, 2, 1, false, std::nullopt};
    struct Case {
        std::string running;
        fs::path folder;
        std::optional<Probation> probation;
        bool settled;
        bool remembered;
    };
    const std::vector<Case> cases = {
        {"0.2.1", installed, proven, true, false}, // the new version proved itself
        // Shown its window, but not yet run cleanly often enough: the folder stays.
        {"0.2.1", installed, std::nullopt, false, false},
        {"0.2.1", installed, on_probation, false, false},
        // Proof of another version or folder proves nothing here.
        {"0.2.1", installed, Probation{"0.2.2", installed, 3, 0, true, {}}, false, false},
        {"0.2.1", installed, Probation{"0.2.1", kept_at, 3, 0, true, {}}, false, false},
        {"0.2.0", installed, std::nullopt, true, true}, // a roll-back cut short after its exchange
        {"0.3.0", installed, proven, false, false},
        {"0.2.1", root.path() / "elsewhere" / "Pellwick", proven, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " " + c.folder.string());
        fs::remove_all(kept_at);
        fs::remove_all(support);
        SetUp();
        if (c.probation) {
            ASSERT_TRUE(write_probation(support, *c.probation));
        }
        settle_kept_folder(support, c.folder, c.running);
        EXPECT_EQ(fs::exists(kept_at), !c.settled);
        EXPECT_EQ(read_kept_record(support).has_value(), !c.settled);
        EXPECT_EQ(was_rolled_back(support, "0.2.1"), c.remembered);
        EXPECT_EQ(program_at(installed), new_program);
    }
}

TEST_F(KeptFolders, ARecordNamingAnyOtherPlaceIsNotTaken) {
    // Only the previous-version name beside the installed folder is ever removed or swapped back.
    for (const fs::path& elsewhere :
         {root.path() / "apps" / "Documents", root.path() / "Pellwick (previous version)"}) {
        ASSERT_TRUE(write_kept_record(support, {installed, elsewhere, "0.2.1", "0.2.0"}));
        EXPECT_FALSE(read_kept_record(support)) << elsewhere;
    }
    EXPECT_FALSE(write_kept_record(support, {installed, kept_at, "0.2.1\n", "0.2.0"}));
}

TEST(KeepReplaced, AnInstallationLeavesTheFolderItReplacedWhereItIsAsked) {
    TempDir root("keep");
    const fs::path installed = root.path() / "apps" / "Pellwick";
    write_folder(
        installed,
        {{"pellwick", "old program"}, {"data", "old"}, {".pellwick-folder", folder_marker_text()}});
    const auto old = folder_manifest(installed);
    // The program's own executable, as a package must hold.
    auto package = make_package({dir("Pellwick"), file("Pellwick/pellwick", "new program", 0755)});
    InstallOptions options;
    options.temp_dir = root.path() / "tmp";
    fs::create_directories(options.temp_dir);
    options.keep_replaced_at = kept_folder_for(installed);
    ASSERT_TRUE(install_package(package, installed, options));
    EXPECT_EQ(folder_manifest(options.keep_replaced_at), old);
    EXPECT_NE(folder_manifest(installed), old);
    // Nothing of the installation's own is left behind.
    EXPECT_TRUE(names_in(options.temp_dir).empty());
}

} // namespace
} // namespace pellwick::updates
