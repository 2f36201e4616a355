#include "policy/page_recovery.h"
#include "policy_app.h"

#include <gtest/gtest.h>

namespace pellwick {
namespace {

using shell::Frame;
using shell::NavigationAnswer;
using shell::ProcessEnd;
using testing::PolicyApp;
using Calls = std::vector<std::string>;

TEST(AfterProcessEnd, ACrashIsReloadedOnceAndAnythingElseShowsTheStoppedPage) {
    using enum AfterProcessEnd;
    struct Row {
        ProcessEnd reason;
        EndedPage page;
        bool at_once;
        AfterProcessEnd expected;
    } rows[] = {
        {ProcessEnd::Crashed, EndedPage::Other, false, Reload},
        {ProcessEnd::Crashed, EndedPage::Other, true, ShowStoppedPage},
        // Not a crash: reloading would only end the same way.
        {ProcessEnd::OutOfMemory, EndedPage::Other, false, ShowStoppedPage},
        {ProcessEnd::EndedByProgram, EndedPage::Other, false, ShowStoppedPage},
        // The stopped page itself: reloaded once, then left, never shown again for ever.
        {ProcessEnd::Crashed, EndedPage::StoppedPage, false, Reload},
        {ProcessEnd::Crashed, EndedPage::StoppedPage, true, Nothing},
        {ProcessEnd::OutOfMemory, EndedPage::StoppedPage, false, Nothing},
    };
    for (const auto& row : rows)
        EXPECT_EQ(after_process_end(row.reason, row.page, row.at_once), row.expected)
            << int(row.reason) << " " << int(row.page) << " " << row.at_once;
}

TEST(LoadAgainTarget, OnlyAnInAppPageOfTheSiteElseTheStartPage) {
    const Site site = testing::development_site();
    const std::string start = "app://pellwick/index.html";
    struct Row {
        const char* ended;
        std::string expected;
    } rows[] = {
        {"http://localhost:3100/apps", "http://localhost:3100/apps"},
        {"http://localhost:3100/research/42?tab=rank#top",
         "http://localhost:3100/research/42?tab=rank#top"},
        {"http://LOCALHOST:3100/alerts", "http://localhost:3100/alerts"}, // as the URL writes it
        // A sign-in confirmation's token was good once.
        {"http://localhost:3100/auth/confirm?token=abcdefghij0123456789", start},
        {"http://localhost:3100/auth", start},
        // Not an in-app page of the site.
        {"http://localhost:3100/authors", start},
        {"http://localhost:3100/pricing", start},
        {"http://localhost:3100/", start},
        {"https://localhost:3100/apps", start},
        {"http://localhost:3101/apps", start},
        {"https://accounts.google.com/signin", start},
        {"app://pellwick/index.html", start},
        {"app://pellwick/stopped.html", start},
        {"about:blank", start},
        {"javascript:alert(1)", start},
        {"not a url", start},
        {"", start},
    };
    for (const auto& row : rows)
        EXPECT_EQ(load_again_target(row.ended, site), row.expected) << row.ended;
}

// The main window of a fake application with the recovery watching it, on a clock of the test's.
class Recovery : public ::testing::Test {
protected:
    Recovery()
        : recovery(std::make_shared<PageRecovery>(testing::development_site(), *policy.app,
                                                  [this] { return now; })) {
        policy.main().on_event(
            [this](const shell::WindowEvent& event) { recovery->handle(policy.main(), event); });
        navigation = with_page_recovery(recovery, [this](std::string_view url, Frame) {
            passed.emplace_back(url);
            return NavigationAnswer::Proceed;
        });
    }

    testing::FakeWindow& main() { return policy.main(); }
    Calls end(ProcessEnd reason, const std::string& url) {
        main().clear_calls();
        main().fire(shell::PageProcessEnded{reason, url});
        return main().calls();
    }
    // The stopped page's button, as the web view reports its navigation.
    NavigationAnswer press_load_again(Frame frame = Frame::Unknown) {
        main().clear_calls();
        return navigation(LOAD_AGAIN_URL, frame);
    }

    PolicyApp policy;
    PageRecovery::Clock::time_point now{};
    std::shared_ptr<PageRecovery> recovery;
    shell::NavigationHandler navigation;
    std::vector<std::string> passed;
};

TEST_F(Recovery, ACrashReloadsAndACrashAgainAtOnceShowsTheStoppedPage) {
    const std::string page = "http://localhost:3100/apps/7";
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"reload"}));
    now += std::chrono::seconds(2);
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"navigate"}));
    EXPECT_EQ(main().navigations, (std::vector<std::string>{std::string(STOPPED_PAGE_URL)}));

    // Its button goes back to the entry of the page that stopped when that is the one before.
    main().url = std::string(STOPPED_PAGE_URL);
    main().back = page;
    EXPECT_EQ(press_load_again(), NavigationAnswer::Drop);
    EXPECT_EQ(main().calls(), (Calls{"current_url", "back_url", "go_back"}));
    // Otherwise it loads the page.
    main().back = "http://localhost:3100/apps/6";
    EXPECT_EQ(press_load_again(Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(main().calls(), (Calls{"current_url", "back_url", "navigate"}));
    EXPECT_EQ(main().navigations.back(), page);
    EXPECT_TRUE(passed.empty());
}

TEST_F(Recovery, ACrashLongAfterTheReloadedPageLoadedIsReloadedAgain) {
    const std::string page = "http://localhost:3100/alerts";
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"reload"}));
    // Loaded, and long after: a crash of its own, reloaded once more.
    main().fire(shell::PageLoaded{page});
    now += CRASH_AGAIN_WITHIN * 3;
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"reload"}));
    // Loaded, but soon after: at once.
    main().fire(shell::PageLoaded{page});
    now += CRASH_AGAIN_WITHIN - std::chrono::seconds(1);
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"navigate"}));

    // The page reloaded but never loaded: a crash a minute later is still one at once.
    now += std::chrono::minutes(5);
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"reload"}));
    now += std::chrono::minutes(1);
    EXPECT_EQ(end(ProcessEnd::Crashed, page), (Calls{"navigate"}));
}

TEST_F(Recovery, TheStoppedPageLoadsOnlyThePageThatStoppedAndNeverGoesRound) {
    // Nothing stopped yet: the request does nothing, and never reaches the policy.
    EXPECT_EQ(press_load_again(), NavigationAnswer::Drop);
    EXPECT_TRUE(main().calls().empty());

    // A page outside the site's in-app pages: the button loads the start page instead.
    EXPECT_EQ(end(ProcessEnd::OutOfMemory, "http://localhost:3100/pricing"), (Calls{"navigate"}));
    main().url = std::string(STOPPED_PAGE_URL);
    main().back = "http://localhost:3100/pricing";
    EXPECT_EQ(press_load_again(), NavigationAnswer::Drop);
    EXPECT_EQ(main().navigations.back(), "app://pellwick/index.html");
    // A sub-frame's request is dropped and starts nothing.
    EXPECT_EQ(press_load_again(Frame::Sub), NavigationAnswer::Drop);
    EXPECT_TRUE(main().calls().empty());

    // The stopped page's own process: reloaded once, then left as it is.
    EXPECT_EQ(end(ProcessEnd::Crashed, std::string(STOPPED_PAGE_URL)), (Calls{"reload"}));
    EXPECT_EQ(end(ProcessEnd::Crashed, std::string(STOPPED_PAGE_URL) + "#x"), Calls{});

    // Every other navigation goes on to the policy.
    EXPECT_EQ(navigation("app://pellwick/index.html", Frame::Top), NavigationAnswer::Proceed);
    EXPECT_EQ(navigation("http://localhost:3100/load-again", Frame::Top),
              NavigationAnswer::Proceed);
    EXPECT_EQ(passed, (std::vector<std::string>{"app://pellwick/index.html",
                                                "http://localhost:3100/load-again"}));
}

TEST_F(Recovery, EscapeStopsALoadUnderWayAndOtherwiseIsThePages) {
    struct Row {
        bool loading;
        bool fails; // is_loading cannot be answered
        Calls calls;
        bool consumed;
    } rows[] = {
        {true, false, {"is_loading", "stop_loading"}, true},
        {false, false, {"is_loading"}, false},
        {true, true, {"is_loading"}, false},
    };
    for (const auto& row : rows) {
        main().loading = row.loading;
        main().failing.clear();
        if (row.fails)
            main().fail("is_loading");
        main().clear_calls();
        shell::EscapePressed escape;
        main().fire(escape);
        EXPECT_EQ(main().calls(), row.calls) << row.loading << row.fails;
        EXPECT_EQ(*escape.consumed, row.consumed) << row.loading << row.fails;
    }
}

} // namespace
} // namespace pellwick
