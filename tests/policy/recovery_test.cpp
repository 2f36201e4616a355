#include "policy/navigation.h"
#include "policy/recovery.h"
#include "policy_app.h"

#include <gtest/gtest.h>

namespace pellwick {
namespace {

using enum FailedLoadAction;
using shell::LoadFailureKind;
using testing::PolicyApp;

const std::string START_PAGE = "app://pellwick/index.html";
const std::string SITE_PAGE = "https://app.pellwick.com/apps";

TEST(DecideFailedLoad, OnlyAnInAppPageOfAnUnreachableSiteGivesWayToTheOfflinePage) {
    struct Row {
        const char* url;
        LoadFailureKind kind;
        std::string shown;
        FailedLoadDecision expected;
    };
    const Row rows[] = {
        // The site away, whatever the reason: the offline page, back to the same page.
        {"https://app.pellwick.com/apps/42?tab=rank#top",
         LoadFailureKind::NoConnection,
         SITE_PAGE,
         {OfflinePage, "/apps/42?tab=rank#top"}},
        {"https://app.pellwick.com/alerts",
         LoadFailureKind::NameNotResolved,
         SITE_PAGE,
         {OfflinePage, "/alerts"}},
        {"https://app.pellwick.com/settings",
         LoadFailureKind::Tls,
         SITE_PAGE,
         {OfflinePage, "/settings"}},
        {"https://app.pellwick.com/web",
         LoadFailureKind::TimedOut,
         SITE_PAGE,
         {OfflinePage, "/web"}},
        // While the start page shows it is told, not loaded again.
        {"https://app.pellwick.com/apps",
         LoadFailureKind::NoConnection,
         START_PAGE,
         {OfflineMessage, "/apps"}},
        {"https://app.pellwick.com/apps/7",
         LoadFailureKind::NoConnection,
         START_PAGE + "?return=%2Fapps%2F7",
         {OfflineMessage, "/apps/7"}},
        // A sign-in confirmation is not loaded again (its token is good once): the usual page.
        {"https://app.pellwick.com/auth/confirm?token=abc",
         LoadFailureKind::NoConnection,
         SITE_PAGE,
         {OfflinePage, std::nullopt}},
        // Not the site's in-app pages: the web view's own page.
        {"https://app.pellwick.com/pricing",
         LoadFailureKind::NoConnection,
         SITE_PAGE,
         {EngineErrorPage, std::nullopt}},
        {"https://accounts.google.com/signin",
         LoadFailureKind::NoConnection,
         SITE_PAGE,
         {EngineErrorPage, std::nullopt}},
        {"http://app.pellwick.com/apps",
         LoadFailureKind::NoConnection,
         SITE_PAGE,
         {EngineErrorPage, std::nullopt}},
        {"app://pellwick/index.html",
         LoadFailureKind::NoConnection,
         START_PAGE,
         {EngineErrorPage, std::nullopt}},
        {"not a url", LoadFailureKind::NoConnection, SITE_PAGE, {EngineErrorPage, std::nullopt}},
        // Failures that say nothing of the site being away.
        {"https://app.pellwick.com/apps",
         LoadFailureKind::Other,
         SITE_PAGE,
         {EngineErrorPage, std::nullopt}},
        {"https://app.pellwick.com/apps",
         LoadFailureKind::Cancelled,
         SITE_PAGE,
         {Nothing, std::nullopt}},
        {"https://app.pellwick.com/apps/report.csv",
         LoadFailureKind::BecameDownload,
         SITE_PAGE,
         {Nothing, std::nullopt}},
    };
    const Site site = testing::production_site();
    for (const Row& row : rows) {
        const FailedLoadDecision decision =
            decide_failed_load({row.url, row.kind, row.shown}, site);
        EXPECT_EQ(int(decision.action), int(row.expected.action)) << row.url;
        EXPECT_EQ(decision.return_to, row.expected.return_to) << row.url;
    }
}

TEST(OfflinePage, IsTheStartPageNamingThePathToReturnTo) {
    EXPECT_EQ(offline_page_url(std::nullopt), START_PAGE);
    EXPECT_EQ(offline_page_url("/apps/42?tab=rank&x=1#top"),
              START_PAGE + "?return=%2Fapps%2F42%3Ftab%3Drank%26x%3D1%23top");
    EXPECT_TRUE(is_start_page(offline_page_url("/apps")));
    EXPECT_FALSE(is_start_page("app://elsewhere/index.html"));
    EXPECT_FALSE(is_start_page(SITE_PAGE));
}

TEST(StartPageScripts, ActOnlyOnTheStartPageAndCarryThePathAsAStringLiteral) {
    const std::string guard = "if (window.location.protocol === \"app:\") ";
    EXPECT_EQ(start_page_load_failed_script("/apps/\"x\\"),
              guard + "window.dispatchEvent(new CustomEvent(\"pellwick:load-failed\", "
                      "{detail: \"/apps/\\\"x\\\\\"}));");
    EXPECT_EQ(start_page_load_failed_script(std::nullopt),
              guard + "window.dispatchEvent(new CustomEvent(\"pellwick:load-failed\", "
                      "{detail: null}));");
    EXPECT_EQ(start_page_sent_out_script(),
              guard + "window.dispatchEvent(new Event(\"pellwick:sent-out\"));");
}

TEST(LoadFailureHandler, LoadsTheOfflinePageOrTellsTheStartPage) {
    PolicyApp fixture;
    auto handler = make_load_failure_handler(testing::production_site(), *fixture.app);

    EXPECT_TRUE(
        handler({"https://app.pellwick.com/apps/9", LoadFailureKind::NoConnection, SITE_PAGE}));
    EXPECT_EQ(fixture.main().navigations,
              std::vector<std::string>{START_PAGE + "?return=%2Fapps%2F9"});

    EXPECT_TRUE(
        handler({"https://app.pellwick.com/apps/9", LoadFailureKind::NoConnection, START_PAGE}));
    ASSERT_EQ(fixture.main().scripts.size(), 1u);
    EXPECT_EQ(fixture.main().scripts[0], start_page_load_failed_script("/apps/9"));

    // The web view's own page, or nothing at all: the window is left alone.
    EXPECT_FALSE(handler({"https://example.com/", LoadFailureKind::NoConnection, SITE_PAGE}));
    EXPECT_TRUE(handler({"https://app.pellwick.com/apps", LoadFailureKind::Cancelled, SITE_PAGE}));
    EXPECT_EQ(fixture.main().navigations.size(), 1u);
    EXPECT_EQ(fixture.main().scripts.size(), 1u);
}

TEST(LoadFailureHandler, WithoutTheMainWindowLeavesTheFailureToTheWebView) {
    PolicyApp fixture(PolicyApp::MainWindow::Missing);
    auto handler = make_load_failure_handler(testing::production_site(), *fixture.app);
    EXPECT_FALSE(
        handler({"https://app.pellwick.com/apps", LoadFailureKind::NoConnection, SITE_PAGE}));
}

TEST(WatchDepartures, TheStartPageHearsOfAWayIntoTheSiteThatLeftTheWindow) {
    PolicyApp fixture;
    const Site site = testing::production_site();
    auto watch = std::make_shared<StartPageWatch>();
    auto handler =
        watch_departures(make_navigation_handler(site, *fixture.app), site, *fixture.app, watch);
    using shell::Frame;
    using shell::NavigationAnswer;
    const std::vector<std::string> told{start_page_sent_out_script()};

    // The start page is the window's first content; its way in is admitted.
    EXPECT_EQ(handler(SITE_PAGE, Frame::Top), NavigationAnswer::Proceed);
    EXPECT_TRUE(fixture.main().scripts.empty());
    // Redirected to another host (the browser has it) or to a scheme the window refuses.
    EXPECT_EQ(handler("https://elsewhere.example/landing?token=1", Frame::Top),
              NavigationAnswer::Drop);
    EXPECT_EQ(fixture.opener->opened,
              std::vector<std::string>{"https://elsewhere.example/landing?token=1"});
    EXPECT_EQ(fixture.main().scripts, told);
    EXPECT_EQ(handler("weird-scheme://x", Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(fixture.main().scripts.size(), 2u);
    // Not a frame's navigation, nor an answer that waits for the frame.
    EXPECT_EQ(handler("weird-scheme://x", Frame::Sub), NavigationAnswer::Drop);
    EXPECT_EQ(handler("https://elsewhere.example/", Frame::Unknown),
              NavigationAnswer::AskWithFrame);
    EXPECT_EQ(fixture.main().scripts.size(), 2u);

    // Once a site page shows, a link out of the window is only a link.
    watch->page_loaded(SITE_PAGE);
    EXPECT_EQ(handler("https://elsewhere.example/pricing", Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(fixture.opener->opened.size(), 2u);
    EXPECT_EQ(fixture.main().scripts.size(), 2u);
    // The offline page is the start page again.
    watch->page_loaded(offline_page_url("/apps/3"));
    EXPECT_EQ(handler("https://elsewhere.example/", Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(fixture.main().scripts.size(), 3u);
}

TEST(FirstPage, IsTheSitesPageWithTheStartPagesProbeBesideIt) {
    const Site site = testing::production_site();
    EXPECT_EQ(first_page_url(site, std::nullopt), SITE_PAGE);
    EXPECT_EQ(first_page_url(site, "/alerts?tab=2#top"),
              "https://app.pellwick.com/alerts?tab=2#top");
    const shell::Probe probe = start_probe(site);
    EXPECT_EQ(probe.url, "https://app.pellwick.com/login");
    EXPECT_EQ(probe.time_limit, std::chrono::milliseconds(8000));
}

TEST(StartPageUrl, NamesWhyItOpensAndThePathToReturnTo) {
    struct Row {
        StartPageState state;
        std::optional<std::string> path;
        std::string expected;
    };
    const Row rows[] = {
        {StartPageState::Offline, std::nullopt, START_PAGE + "?state=offline"},
        {StartPageState::SentOut, std::nullopt, START_PAGE + "?state=sent-out"},
        {StartPageState::Offline, "/apps/42?tab=rank&x=1#top",
         START_PAGE + "?state=offline&return=%2Fapps%2F42%3Ftab%3Drank%26x%3D1%23top"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(start_page_url(row.state, row.path), row.expected);
        EXPECT_TRUE(is_start_page(row.expected));
    }
}

// The site's page is the first content: while it is on its way nothing shows but the start page's
// colour, so whatever says the site is away brings the start page, offline, in its place, once.
struct Opening {
    PolicyApp fixture;
    const Site site = testing::production_site();
    std::shared_ptr<StartPageWatch> watch = std::make_shared<StartPageWatch>(SITE_PAGE);
    shell::LoadFailureHandler failed = make_load_failure_handler(site, *fixture.app, watch);
    void event(const shell::WindowEvent& e) { watch_start(fixture.main(), e, site, *watch); }
    const std::vector<std::string>& navigations() { return fixture.main().navigations; }
};

TEST(FirstPageOnItsWay, TheSiteAwayBringsTheStartPageOfflineInItsPlaceOnce) {
    const std::string offline = START_PAGE + "?state=offline";
    {
        // The first page itself fails: the start page opens it again once the site answers.
        Opening o;
        EXPECT_FALSE(o.watch->showing());
        EXPECT_TRUE(o.failed({SITE_PAGE, LoadFailureKind::NoConnection, ""}));
        EXPECT_EQ(o.navigations(), std::vector<std::string>{offline});
        EXPECT_TRUE(o.watch->showing());
        EXPECT_FALSE(o.watch->opening());
        // The probe's failure after it changes nothing more; nor does the start page loading.
        o.event(shell::ProbeFinished{false});
        o.event(shell::PageLoaded{offline});
        EXPECT_EQ(o.navigations().size(), 1u);
        EXPECT_TRUE(o.watch->showing());
    }
    {
        // A page the program asked for in its place (a sign-in link) fails: it is returned to.
        Opening o;
        EXPECT_TRUE(
            o.failed({"https://app.pellwick.com/alerts?since=3", LoadFailureKind::Tls, ""}));
        EXPECT_EQ(o.navigations(), std::vector<std::string>{
                                       START_PAGE + "?state=offline&return=%2Falerts%3Fsince%3D3"});
    }
    {
        // The probe says the site is away first.
        Opening o;
        o.event(shell::ProbeFinished{false});
        EXPECT_EQ(o.navigations(), std::vector<std::string>{offline});
        EXPECT_TRUE(o.failed({SITE_PAGE, LoadFailureKind::Cancelled, ""}));
        EXPECT_EQ(o.navigations().size(), 1u);
    }
    {
        // The probe fails while a page that took the first page's place is on its way.
        Opening o;
        o.fixture.main().url = "https://app.pellwick.com/alerts?since=3";
        o.event(shell::ProbeFinished{false});
        EXPECT_EQ(o.navigations(), std::vector<std::string>{
                                       START_PAGE + "?state=offline&return=%2Falerts%3Fsince%3D3"});
    }
    {
        // Escape stops the first page by showing the start page, and the key is taken.
        Opening o;
        shell::EscapePressed escape;
        o.event(escape);
        EXPECT_TRUE(*escape.consumed);
        EXPECT_EQ(o.navigations(), std::vector<std::string>{offline});
    }
}

TEST(FirstPageOnItsWay, AnAnswerOrAShownPageLeavesTheWindowAlone) {
    Opening o;
    // The probe answered: the first page goes on loading.
    o.event(shell::ProbeFinished{true});
    EXPECT_TRUE(o.watch->opening());
    // Another load took its place, or the response is a file: nothing to show.
    EXPECT_TRUE(o.failed({SITE_PAGE, LoadFailureKind::Cancelled, ""}));
    EXPECT_TRUE(o.failed({SITE_PAGE, LoadFailureKind::BecameDownload, ""}));
    // Not the site's in-app page: the web view's own error page.
    EXPECT_FALSE(o.failed({"https://example.com/", LoadFailureKind::NoConnection, ""}));
    EXPECT_TRUE(o.navigations().empty());
    EXPECT_TRUE(o.watch->opening());

    // The site's page shows, still loading: from now on failures and Escape are as ever.
    o.event(shell::FirstCommit{SITE_PAGE});
    EXPECT_FALSE(o.watch->opening());
    EXPECT_FALSE(o.watch->showing());
    o.event(shell::ProbeFinished{false});
    shell::EscapePressed escape;
    o.event(escape);
    EXPECT_FALSE(*escape.consumed);
    EXPECT_TRUE(o.navigations().empty());
    EXPECT_TRUE(
        o.failed({"https://app.pellwick.com/apps/9", LoadFailureKind::NoConnection, SITE_PAGE}));
    EXPECT_EQ(o.navigations(), std::vector<std::string>{START_PAGE + "?return=%2Fapps%2F9"});
}

TEST(WatchDepartures, AFirstPageSentOutOfTheWindowBringsTheStartPageSentOut) {
    Opening o;
    auto handler = watch_departures(make_navigation_handler(o.site, *o.fixture.app), o.site,
                                    *o.fixture.app, o.watch);
    using shell::Frame;
    using shell::NavigationAnswer;
    EXPECT_EQ(handler(SITE_PAGE, Frame::Top), NavigationAnswer::Proceed);
    EXPECT_TRUE(o.navigations().empty());
    // The first page redirected to another host: the browser has it, the start page says so.
    EXPECT_EQ(handler("https://elsewhere.example/landing", Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(o.fixture.opener->opened,
              std::vector<std::string>{"https://elsewhere.example/landing"});
    EXPECT_EQ(o.navigations(), std::vector<std::string>{START_PAGE + "?state=sent-out"});
    EXPECT_TRUE(o.fixture.main().scripts.empty());
    // Once it shows, it is told, as ever.
    o.event(shell::PageLoaded{START_PAGE});
    EXPECT_EQ(handler("weird-scheme://x", Frame::Top), NavigationAnswer::Drop);
    EXPECT_EQ(o.fixture.main().scripts, std::vector<std::string>{start_page_sent_out_script()});
    EXPECT_EQ(o.navigations().size(), 1u);
}

} // namespace
} // namespace pellwick
