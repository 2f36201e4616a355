// A new version on probation: which ends of its sessions count as crashes, when it has proven
// itself, and the record real processes leave.
#include "support/temp_dir.h"
#include "updates/package_builder.h"
#include "updates/restart/probation.h"
#include "updates/restart/rollback.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace pellwick::testing;

const std::string BOOT = "6a0b2d3e-1111-2222-3333-444455556666";

// Under a sanitizer a SIGSEGV becomes its report and an exit, so there the crash is a SIGKILL.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SEGMENTATION_FAULT = SIGKILL;
#else
constexpr int SEGMENTATION_FAULT = SIGSEGV;
#endif

TEST(Probation, WhatTheLastSessionLeftDecidesTheStart) {
    const ProbationSession crashed{1000, 4242, BOOT, false};
    struct Case {
        std::string what;
        int crash_ends_before;
        std::optional<ProbationSession> session;
        bool alive;
        int crash_ends;
        StartVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"first start", 0, std::nullopt, false, 0, StartVerdict::Run},
        {"open from this boot, its process gone", 0, crashed, false, 1, StartVerdict::Run},
        {"the second crash in a row", 1, crashed, false, 2, StartVerdict::RollBack},
        {"a power loss is no crash", 1, ProbationSession{1000, 4242, "another-boot", false}, false,
         1, StartVerdict::Run},
        {"past its first minutes", 1, ProbationSession{1000, 4242, BOOT, true}, false, 1,
         StartVerdict::Run},
        {"two crashes noted, nothing open", 2, std::nullopt, false, 2, StartVerdict::RollBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Probation before{"0.2.1", "/apps/Pellwick", 1, c.crash_ends_before, false, c.session};
        auto judged = judge_start(before, {5000, 777, BOOT, c.alive});
        EXPECT_EQ(judged.verdict, c.verdict);
        EXPECT_EQ(judged.probation.crash_ends, c.crash_ends);
        EXPECT_EQ(judged.probation.clean_exits, 1);
        EXPECT_TRUE(judged.write);
        if (c.verdict == StartVerdict::Run) {
            EXPECT_EQ(judged.probation.session, (ProbationSession{5000, 777, BOOT, false}));
        }
    }
    // Its process still runs: this start only hands over to it and changes nothing.
    Probation running{"0.2.1", "/apps/Pellwick", 0, 1, false, crashed};
    auto judged = judge_start(running, {5000, 777, BOOT, true});
    EXPECT_EQ(judged.verdict, StartVerdict::Run);
    EXPECT_FALSE(judged.write);
    EXPECT_EQ(judged.probation, running);
    // Proven: no session any more.
    for (Probation proven :
         {Probation{"0.2.1", "/a", 3, 0, false, {}}, Probation{"0.2.1", "/a", 0, 1, true, crashed}})
        EXPECT_EQ(judge_start(proven, {5000, 777, BOOT, false}).verdict, StartVerdict::Proven);
}

TEST(Probation, ACleanEndOfTheSessionsOwnProcessCountsAndResetsTheCrashes) {
    const ProbationSession open{1000, 4242, BOOT, false};
    struct Case {
        int clean_exits;
        pid_t ending;
        std::optional<Probation> after;
    };
    const std::vector<Case> cases = {
        {0, 4242, Probation{"0.2.1", "/a", 1, 0, false, std::nullopt}},
        {2, 4242, Probation{"0.2.1", "/a", 3, 0, true, std::nullopt}}, // the third proves it
        {0, 4243, std::nullopt}, // a second launch that handed over is not the session
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_clean_end({"0.2.1", "/a", c.clean_exits, 1, false, open}, c.ending),
                  c.after)
            << c.clean_exits << " " << c.ending;
    EXPECT_EQ(judge_clean_end({"0.2.1", "/a", 0, 1, false, std::nullopt}, 4242), std::nullopt);
}

TEST(Probation, TheRecordReadsBackAndATornOneIsNone) {
    const std::vector<Probation> records = {
        {"0.2.1", "/apps/Pellwick", 0, 0, false, std::nullopt},
        {"0.2.1", "/apps/My Pellwick", 2, 1, true, ProbationSession{17, 99, BOOT, true}},
    };
    for (const auto& record : records)
        EXPECT_EQ(parse_probation(serialize_probation(record)), record);
    for (std::string torn : {"", "version 0.2.1\n", "version 0.2.1\ninstalled /a\nclean-exits x\n",
                             "version 0.2.1\ninstalled /a\nsession 5\n"})
        EXPECT_EQ(parse_probation(torn), std::nullopt) << torn;
}

// Starts of the version on probation in processes of their own, ended as the test says.
class ProbationStarts : public ::testing::Test {
protected:
    void SetUp() override {
        write_folder(installed, {{"pellwick", "new program"}});
        write_folder(kept_folder_for(installed), {{"pellwick", "old program"}});
        ASSERT_TRUE(write_kept_record(support, record));
    }
    // A start in a child process, which then ends cleanly or is killed by `signal`.
    StartVerdict start_and_end(int signal) {
        int verdict_pipe[2];
        EXPECT_EQ(::pipe(verdict_pipe), 0);
        pid_t child = ::fork();
        if (child == 0) {
            auto step = begin_probation_start(support, installed, "0.2.1", std::chrono::seconds(5));
            char verdict = char(step.verdict);
            (void)!::write(verdict_pipe[1], &verdict, 1);
            if (signal == 0)
                end_probation_session(support, std::chrono::seconds(5));
            else
                ::pause();
            ::_exit(0);
        }
        ::close(verdict_pipe[1]);
        char verdict = 0;
        EXPECT_EQ(::read(verdict_pipe[0], &verdict, 1), 1);
        ::close(verdict_pipe[0]);
        if (signal != 0)
            ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        return StartVerdict(verdict);
    }

    TempDir root{"probation"};
    fs::path installed = root.path() / "apps" / "Pellwick";
    fs::path support = root.path() / "support";
    KeptFolder record{installed, kept_folder_for(installed), "0.2.1", "0.2.0"};
};

TEST_F(ProbationStarts, TwoCrashesInARowRollBackAndACleanEndInBetweenResets) {
    if (current_boot_id().empty())
        GTEST_SKIP() << "no boot id on this system";
    EXPECT_EQ(start_and_end(SEGMENTATION_FAULT), StartVerdict::Run);
    EXPECT_EQ(start_and_end(0), StartVerdict::Run); // one crash seen, then a clean end
    EXPECT_EQ(start_and_end(SIGKILL), StartVerdict::Run);
    EXPECT_EQ(start_and_end(SIGKILL), StartVerdict::Run); // one crash in a row
    EXPECT_EQ(start_and_end(0), StartVerdict::RollBack);  // two
    // Another version or folder is not on probation.
    EXPECT_EQ(begin_probation_start(support, installed, "0.2.2", std::chrono::seconds(5)).verdict,
              StartVerdict::NotOnProbation);
    EXPECT_EQ(
        begin_probation_start(support, root.path() / "Pellwick", "0.2.1", std::chrono::seconds(5))
            .verdict,
        StartVerdict::NotOnProbation);
}

TEST_F(ProbationStarts, ThreeCleanEndsProveTheVersionAndTheKeptFolderGoesAtTheNextStart) {
    const auto new_folder = folder_manifest(installed);
    for (int run = 0; run < CLEAN_EXITS_TO_PROVE; ++run) {
        // What each of these starts settles once its window shows: nothing yet.
        settle_kept_folder(support, installed, "0.2.1");
        EXPECT_TRUE(fs::exists(record.kept)) << run;
        EXPECT_EQ(start_and_end(0), StartVerdict::Run) << run;
    }
    EXPECT_EQ(start_and_end(0), StartVerdict::Proven);
    settle_kept_folder(support, installed, "0.2.1");
    EXPECT_FALSE(fs::exists(record.kept));
    EXPECT_FALSE(read_kept_record(support));
    EXPECT_FALSE(read_probation(support));
    EXPECT_EQ(folder_manifest(installed), new_folder);
}

TEST_F(ProbationStarts, ASessionPastItsFirstMinutesIsNoCrashAndAnHoursRunProvesTheVersion) {
    if (current_boot_id().empty())
        GTEST_SKIP() << "no boot id on this system";
    using namespace std::chrono_literals;
    // The watch's times scaled down: survived after 200 ms, proven after 1.5 s. Each start is
    // killed once `until` holds (10 s at most).
    auto watched_start = [&](const std::function<bool()>& until) {
        pid_t child = ::fork();
        if (child == 0) {
            if (begin_probation_start(support, installed, "0.2.1", 5s).verdict != StartVerdict::Run)
                ::_exit(1);
            watch_probation_session(support, 200ms, 1500ms);
            ::pause();
        }
        for (int wait = 0; wait < 1000 && !until(); ++wait)
            std::this_thread::sleep_for(10ms);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    auto survived = [&] {
        auto probation = read_probation(support);
        return probation && probation->session && probation->session->survived;
    };
    // Killed after its first "minutes", twice: no crash is counted.
    watched_start(survived);
    watched_start(survived);
    ASSERT_TRUE(survived());
    EXPECT_EQ(begin_probation_start(support, installed, "0.2.1", 5s).verdict, StartVerdict::Run);
    EXPECT_EQ(read_probation(support)->crash_ends, 0);
    end_probation_session(support, 5s);
    EXPECT_TRUE(fs::exists(record.kept));
    // A run through the whole "hour" proves it: the kept folder goes in that process.
    const auto begun = std::chrono::steady_clock::now();
    watched_start([&] { return !read_kept_record(support) && !read_probation(support); });
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
    EXPECT_FALSE(fs::exists(record.kept));
    EXPECT_FALSE(read_kept_record(support));
    EXPECT_FALSE(read_probation(support));
}

TEST_F(ProbationStarts, ANewKeptFolderOrARollBackStartsAFreshProbation) {
    ASSERT_TRUE(write_probation(support, {"0.2.1", installed, 2, 1, false,
                                          ProbationSession{1, 1, current_boot_id(), false}}));
    ASSERT_TRUE(write_kept_record(support, record));
    EXPECT_FALSE(read_probation(support));
    ASSERT_TRUE(write_probation(support, {"0.2.1", installed, 2, 1, false, std::nullopt}));
    ASSERT_TRUE(roll_back(record, support));
    EXPECT_FALSE(read_probation(support));
}

} // namespace
} // namespace pellwick::updates
