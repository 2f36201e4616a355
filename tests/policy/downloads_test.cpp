// Downloads under way: what the main window shows of them, the notification of each one's end and
// its click, and the question Quit asks while one runs.
#include "policy/downloads.h"
#include "policy/navigation.h"
#include "policy_app.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace pellwick {
namespace {

using shell::Activity;
using testing::PolicyApp;

TEST(DownloadActivity, SaysWhatRunsAndHowFar) {
    struct Row {
        const char* what;
        std::vector<ActiveDownload> downloads;
        std::optional<Activity> shown;
    } rows[] = {
        {"nothing runs", {}, std::nullopt},
        {"one, size unknown",
         {{"report.csv", 300, std::nullopt}},
         Activity{"Downloading report.csv"}},
        {"one, a quarter", {{"report.csv", 25, 100}}, Activity{"Downloading report.csv", 0.25}},
        // Whole percents only: the bar is not redrawn for every packet.
        {"one, between percents",
         {{"big.bin", 2599, 10000}},
         Activity{"Downloading big.bin", 0.25}},
        {"one, more than announced", {{"big.bin", 150, 100}}, Activity{"Downloading big.bin", 1.0}},
        {"an empty size says nothing", {{"empty.txt", 0, 0}}, Activity{"Downloading empty.txt"}},
        {"two, by their bytes",
         {{"a.csv", 10, 100}, {"b.csv", 90, 300}},
         Activity{"Downloading 2 files", 0.25}},
        {"two, one size unknown",
         {{"a.csv", 10, 100}, {"b.csv", 90, std::nullopt}},
         Activity{"Downloading 2 files"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(download_activity(row.downloads), row.shown) << row.what;
}

class DownloadStory : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) {
        std::ofstream(m_dir.path() / name) << "data";
        return m_dir.path() / name;
    }
    bool requested(uint64_t id, const std::filesystem::path& destination) {
        return download(
            shell::DownloadRequested{"https://app.pellwick.com/export", destination, id});
    }
    bool progress(uint64_t id, uint64_t received, std::optional<uint64_t> expected) {
        return download(shell::DownloadProgress{received, expected, id});
    }
    bool finished(uint64_t id, std::optional<std::filesystem::path> path, bool success) {
        return download(shell::DownloadFinished{"https://app.pellwick.com/export", std::move(path),
                                                success, id});
    }
    size_t activity_calls() {
        auto calls = fake.main().calls();
        return size_t(std::count(calls.begin(), calls.end(), "set_activity"));
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& posted : fake.notifier->posted)
            out.push_back(posted.title);
        return out;
    }

    PolicyApp fake;
    shell::DownloadHandler download = make_download_handler(*fake.app);

private:
    testing::TempDir m_dir{"pellwick-downloads"};
};

TEST_F(DownloadStory, TheWindowShowsADownloadUntilItEndsAndAClickOnItsNoticeShowsTheFile) {
    auto report = file("report.csv");
    EXPECT_TRUE(requested(1, report));
    EXPECT_EQ(fake.main().activity, (Activity{"Downloading report.csv"}));
    EXPECT_TRUE(fake.app->state<Downloads>().under_way().size() == 1);

    EXPECT_TRUE(progress(1, 250, 1000));
    EXPECT_EQ(fake.main().activity, (Activity{"Downloading report.csv", 0.25}));
    // Bytes that change nothing shown redraw nothing.
    const size_t drawn = activity_calls();
    EXPECT_TRUE(progress(1, 259, 1000));
    EXPECT_EQ(activity_calls(), drawn);

    EXPECT_TRUE(finished(1, report, true));
    EXPECT_EQ(fake.main().activity, std::nullopt);
    EXPECT_TRUE(fake.app->state<Downloads>().under_way().empty());
    EXPECT_EQ(titles(), std::vector<std::string>{"Downloaded report.csv"});
    EXPECT_EQ(fake.opener->revealed, std::vector<std::filesystem::path>{report});

    // The click shows the file again, wherever the window is; the window stays as it is.
    fake.main().clear_calls();
    fake.notifier->click(0);
    EXPECT_EQ(fake.opener->revealed, (std::vector<std::filesystem::path>{report, report}));
    EXPECT_TRUE(fake.main().calls().empty());
    // A file removed since is not shown.
    std::filesystem::remove(report);
    fake.notifier->click(0);
    EXPECT_EQ(fake.opener->revealed.size(), 2u);
}

TEST_F(DownloadStory, AFailedDownloadSaysSoAndItsClickBringsTheWindow) {
    auto report = file("report.csv");
    int brought = 0;
    fake.notifier->on_clicked([&] { ++brought; });
    EXPECT_TRUE(requested(1, report));
    EXPECT_TRUE(finished(1, std::nullopt, false));
    EXPECT_EQ(titles(), std::vector<std::string>{"Couldn\u2019t download report.csv"});
    EXPECT_EQ(fake.main().activity, std::nullopt);
    fake.notifier->click(0);
    EXPECT_EQ(brought, 1);
    EXPECT_TRUE(fake.opener->revealed.empty());
}

TEST_F(DownloadStory, OverlappingDownloadsAreShownTogetherAndEachEndIsToldOnce) {
    auto first = file("first.csv");
    auto second = file("second.csv");
    EXPECT_TRUE(requested(1, first));
    EXPECT_TRUE(requested(2, second));
    EXPECT_TRUE(progress(1, 50, 100));
    EXPECT_TRUE(progress(2, 0, 100));
    EXPECT_EQ(fake.main().activity, (Activity{"Downloading 2 files", 0.25}));
    // Bytes of a download that is not under way (never requested, or over) change nothing.
    EXPECT_TRUE(progress(7, 100, 100));
    EXPECT_EQ(fake.main().activity, (Activity{"Downloading 2 files", 0.25}));

    EXPECT_TRUE(finished(2, second, true));
    EXPECT_EQ(fake.main().activity, (Activity{"Downloading first.csv", 0.5}));
    EXPECT_TRUE(finished(2, second, true)); // reported twice: told once
    EXPECT_TRUE(finished(1, first, true));
    EXPECT_EQ(fake.main().activity, std::nullopt);
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Downloaded second.csv", "Downloaded first.csv"}));
}

TEST_F(DownloadStory, QuitAsksOnlyWhileADownloadRunsWithCancelTheDefault) {
    // Nothing runs: Quit quits.
    handle_quit_request(*fake.app);
    EXPECT_EQ(fake.app->exit_code, 0);
    EXPECT_TRUE(fake.dialogs->snapshot().empty());
    fake.app->exit_code.reset();

    auto report = file("report.csv");
    EXPECT_TRUE(requested(1, report));
    handle_quit_request(*fake.app);
    ASSERT_EQ(fake.dialogs->snapshot().size(), 1u);
    auto question = fake.dialogs->snapshot()[0];
    EXPECT_EQ(question.dialog.title, "A download is in progress. Quit anyway?");
    EXPECT_EQ(question.dialog.text,
              "Quitting stops the download of report.csv; what has arrived of it is removed.");
    EXPECT_EQ(question.dialog.confirm_label, "Quit");
    EXPECT_EQ(question.dialog.cancel_label, "Cancel");
    EXPECT_EQ(question.dialog.default_button, shell::DefaultButton::Cancel);
    EXPECT_EQ(question.dialog.parent, fake.app->window(MAIN_WINDOW));
    // Asked once however often Quit is chosen meanwhile.
    handle_quit_request(*fake.app);
    EXPECT_EQ(fake.dialogs->snapshot().size(), 1u);
    EXPECT_FALSE(fake.app->exit_code);

    // Cancel: the program and the download go on; the next Quit asks again.
    question.answered(false);
    EXPECT_FALSE(fake.app->exit_code);
    EXPECT_EQ(fake.app->state<Downloads>().under_way().size(), 1u);
    EXPECT_TRUE(requested(2, file("more.csv")));
    handle_quit_request(*fake.app);
    ASSERT_EQ(fake.dialogs->snapshot().size(), 2u);
    EXPECT_EQ(fake.dialogs->snapshot()[1].dialog.text,
              "Quitting stops 2 downloads; what has arrived of them is removed.");
    // Quit: the program exits.
    fake.dialogs->snapshot()[1].answered(true);
    EXPECT_EQ(fake.app->exit_code, 0);
}

TEST_F(DownloadStory, QuitAfterTheDownloadsEndedQuitsAtOnce) {
    auto report = file("report.csv");
    EXPECT_TRUE(requested(1, report));
    EXPECT_TRUE(finished(1, std::nullopt, false));
    handle_quit_request(*fake.app);
    EXPECT_EQ(fake.app->exit_code, 0);
    EXPECT_TRUE(fake.dialogs->snapshot().empty());
}

} // namespace
} // namespace pellwick
