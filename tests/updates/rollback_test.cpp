// The undo of an update that does not start: the handover between the two instances, the wait for
// the new one's word, putting the kept folder back, and what the next start settles.
#include "package_builder.h"
#include "support/temp_dir.h"
#include "updates/install.h"
#include "updates/rollback.h"
#include "updates/update_restart.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared at global scope because inside the namespace it would name a different variable;
// shell_launch reads it.
extern char** environ;

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;
using namespace std::chrono_literals;

// Sends each handover through a real socket pair and reads it back with RestartChannel, then
// checks the answer travelling the other way on the same socket.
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
        // No one reads yet, so the text must fit the socket's buffer in one send. Shutting down
        // only the writing side afterwards marks the end of the text while leaving the way back
        // open.
        ASSERT_EQ(::send(ends[0], text.data(), text.size(), 0), ssize_t(text.size()));
        ::shutdown(ends[0], SHUT_WR);
        // The test closes only ends[0] itself; ends[1] is handed to the channel.
        auto channel = RestartChannel::adopt(ends[1]);
        Handover expected = sent;
        // Line breaks are expected to arrive as spaces. The last case's address thus ends in "a
        // rolled-back 9.9.9" as one value, and the rolled-back version stays "0.2.1".
        for (auto* field : {&expected.resume_url, &expected.rolled_back_version})
            if (*field)
                std::replace(field->value().begin(), field->value().end(), '\n', ' ');
        std::replace(expected.rollback_reason.begin(), expected.rollback_reason.end(), '\n', ' ');
        EXPECT_EQ(channel->handover(), expected) << text;
        channel->report_started();
        // Both reports are made before the read below, so a second word would land in the same
        // buffer and break the comparison.
        channel->report_started();
        char buffer[32];
        ssize_t n = ::recv(ends[0], buffer, sizeof buffer, 0);
        // A failed recv returns -1, which is clamped to 0 so that it does not become a huge
        // length.
        EXPECT_EQ(std::string(buffer, size_t(std::max<ssize_t>(n, 0))), STARTED_WORD);
        ::close(ends[0]);
    }
    // A peer that is gone: no signal ends the reporter.
    int ends[2];
    // Writing to a socket whose peer is closed raises SIGPIPE by default, which would end the
    // whole test process, so coming back from the call is the check.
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

// Runs a script under sh with a copy of the test's own environment, whose PATH the scripts need to
// find grep and sleep.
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
        // Only the beginning of the reason, because the time-out text goes on after "within". An
        // empty one matches any reason.
        std::string why;
    };
    // One row for each way the wait can end. A child that closes descriptor 3 but keeps running
    // counts as exited, since it can no longer report anything.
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
        // The limit is well below the 5 seconds the scripts sleep, so the plain sleeper runs into
        // it, and the closed channel must be noticed while its process is still alive.
        EXPECT_EQ(await_start(*started, 1500ms, why), c.outcome);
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

// Sets up the state just after an update: version 0.2.1 installed, 0.2.0 kept beside it, and a
// record in the support folder that ties the two together.
class KeptFolders : public ::testing::Test {
protected:
    void SetUp() override {
        write_folder(installed, {{"pellwick", "new program"}});
        write_folder(kept_at, {{"pellwick", "old program"}});
        ASSERT_TRUE(write_kept_record(support, record));
    }
    // Gives the program's manifest text, hash and mode, so equal results mean the same program. A
    // folder without the program makes at() throw and fails the test.
    std::string program_at(const fs::path& folder) {
        return folder_manifest(folder).at("pellwick");
    }

    // Must stay the first member: the paths below are built from it in declaration order.
    TempDir root{"kept"};
    fs::path installed = root.path() / "apps" / "Pellwick";
    fs::path kept_at = root.path() / "apps" / "Pellwick (previous version)";
    fs::path support = root.path() / "support";
    KeptFolder record{installed, kept_at, "0.2.1", "0.2.0"};
};

TEST_F(KeptFolders, RollingBackPutsTheKeptFolderInPlaceAndRemembersTheVersion) {
    // Taken before the roll-back, because afterwards the kept folder no longer exists under its
    // own name.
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
    struct Case {
        std::string running;
        fs::path folder;
        bool settled;
        bool remembered;
    };
    // The running version decides: the record's new version ends the wait, its previous version
    // means the exchange had already happened, so 0.2.1 is remembered as rolled back. A third
    // version, or another folder, leaves everything as it was.
    const std::vector<Case> cases = {
        {"0.2.1", installed, true, false}, // the new version proved itself
        {"0.2.0", installed, true, true},  // a roll-back cut short after its exchange
        {"0.3.0", installed, false, false},
        {"0.2.1", root.path() / "elsewhere" / "Pellwick", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " " + c.folder.string());
        // Rows share one fixture, so the kept folder and the support folder, with any remembered
        // version, are wiped before SetUp makes them afresh.
        fs::remove_all(kept_at);
        fs::remove_all(support);
        SetUp();
        settle_kept_folder(support, c.folder, c.running);
        EXPECT_EQ(fs::exists(kept_at), !c.settled);
        EXPECT_EQ(read_kept_record(support).has_value(), !c.settled);
        EXPECT_EQ(was_rolled_back(support, "0.2.1"), c.remembered);
        // Settling removes the kept folder at most; the installed one is untouched in every row.
        EXPECT_EQ(program_at(installed), new_program);
    }
}

TEST_F(KeptFolders, ARecordNamingAnyOtherPlaceIsNotTaken) {
    // Only the previous-version name beside the installed folder is ever removed or swapped back.
    for (const fs::path& elsewhere :
         {root.path() / "apps" / "Documents", root.path() / "Pellwick (previous version)"}) {
        // The first path has the right parent and a wrong name, the second the right name under a
        // wrong parent. Writing accepts both, so the refusal has to come from reading.
        ASSERT_TRUE(write_kept_record(support, {installed, elsewhere, "0.2.1", "0.2.0"}));
        EXPECT_FALSE(read_kept_record(support)) << elsewhere;
    }
    // Unlike the handover, which turns a line break into a space, the record refuses to be written
    // with one.
    EXPECT_FALSE(write_kept_record(support, {installed, kept_at, "0.2.1\n", "0.2.0"}));
}

TEST(KeepReplaced, AnInstallationLeavesTheFolderItReplacedWhereItIsAsked) {
    TempDir root("keep");
    const fs::path installed = root.path() / "apps" / "Pellwick";
    write_folder(
        installed,
        {{"pellwick", "old program"}, {"data", "old"}, {".pellwick-folder", folder_marker_text()}});
    // Covers hashes and modes of all three files, so the comparison below shows that the old
    // folder was kept whole, its marker included.
    const auto old = folder_manifest(installed);
    // The program's own executable, as a package must hold.
    auto package = make_package({dir("Pellwick"), file("Pellwick/pellwick", "new program", 0755)});
    InstallOptions options;
    options.temp_dir = root.path() / "tmp";
    fs::create_directories(options.temp_dir);
    // The same helper the product offers for the kept folder's place, so the path is not spelled
    // out again here.
    options.keep_replaced_at = kept_folder_for(installed);
    ASSERT_TRUE(install_package(package, installed, options));
    EXPECT_EQ(folder_manifest(options.keep_replaced_at), old);
    EXPECT_NE(folder_manifest(installed), old);
    // Nothing of the installation's own is left behind.
    EXPECT_TRUE(names_in(options.temp_dir).empty());
}

} // namespace
} // namespace pellwick::updates
