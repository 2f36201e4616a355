#include "config/build_settings.h"
#include "policy/navigation.h"
#include "policy_app.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace pellwick {
namespace {

using enum NavigationDecision;
using testing::PolicyApp;

constexpr std::string_view SIGNIN_HOST = "accounts.google.com";

const char* name(NavigationDecision d) {
    switch (d) {
    case Allow:
        return "Allow";
    case OpenExternally:
        return "OpenExternally";
    case Block:
        return "Block";
    }
    return "?";
}

struct ClassifyRow {
    const char* url;
    NavigationDecision expected;
};

void expect_rows(const Site& site, std::initializer_list<ClassifyRow> rows) {
    for (const auto& row : rows) {
        auto url = url::Url::parse(row.url);
        ASSERT_TRUE(url) << row.url;
        EXPECT_STREQ(name(classify_navigation(*url, site, SIGNIN_HOST)), name(row.expected))
            << row.url;
    }
}

TEST(ClassifyNavigation, HttpsSite) {
    expect_rows(testing::production_site(),
                {
                    // Same origin, in-app: stays, whatever the query or fragment.
                    {"https://app.pellwick.com/apps", Allow},
                    {"https://app.pellwick.com/apps/42/keywords?tab=rank#top", Allow},
                    {"https://app.pellwick.com/alerts?unread=1", Allow},
                    {"https://app.pellwick.com/auth/confirm?token=x", Allow},
                    // The default port written out, and upper-case host, are the same origin.
                    {"https://app.pellwick.com:443/apps", Allow},
                    {"https://APP.Pellwick.COM/settings", Allow},
                    // Same origin, outside the in-app paths: the browser.
                    {"https://app.pellwick.com/", OpenExternally},
                    {"https://app.pellwick.com/pricing", OpenExternally},
                    {"https://app.pellwick.com/appstore", OpenExternally},
                    {"https://app.pellwick.com/%61pps", OpenExternally},
                    {"https://app.pellwick.com/Apps", OpenExternally},
                    // Look-alikes: other port, other host, userinfo, http.
                    {"https://app.pellwick.com:8443/apps", OpenExternally},
                    {"https://app.pellwick.com.evil.example/apps", OpenExternally},
                    {"https://evil.example/apps", OpenExternally},
                    {"https://app.pellwick.com@evil.example/apps", OpenExternally},
                    {"https://app.pellwick.com:443@evil.example/apps", OpenExternally},
                    {"http://app.pellwick.com/apps", OpenExternally},
                    {"http://app.pellwick.com:443/apps", OpenExternally},
                    {"http://localhost:3100/apps", OpenExternally},
                    // The sign-in host: whole host, https only, any port.
                    {"https://accounts.google.com/o/oauth2/v2/auth?client_id=1", Allow},
                    {"https://accounts.google.com:8443/", Allow},
                    {"https://ACCOUNTS.GOOGLE.COM/", Allow},
                    {"http://accounts.google.com/o/oauth2", OpenExternally},
                    {"https://eu.accounts.google.com/", OpenExternally},
                    {"https://accounts.google.com.evil.example/", OpenExternally},
                    {"https://accounts.google.com@evil.example/", OpenExternally},
                    // blob: the origin of the URL inside it.
                    {"blob:https://app.pellwick.com/0b4c5e6a-3d7f-4c1e-9f5b-2a8d6e7c1b90", Allow},
                    {"blob:https://evil.example/0b4c5e6a-3d7f-4c1e-9f5b-2a8d6e7c1b90", Block},
                    {"blob:http://app.pellwick.com/0b4c5e6a", Block},
                    {"blob:not-a-url", Block},
                    // mailto always goes to the mail program.
                    {"mailto:support@pellwick.com", OpenExternally},
                    {"MAILTO:support@pellwick.com?subject=Hi", OpenExternally},
                    // about: only blank, with or without query and fragment.
                    {"about:blank", Allow},
                    {"about:blank?x=1", Allow},
                    {"about:blank#top", Allow},
                    {"ABOUT:blank", Allow},
                    {"about:srcdoc", Block},
                    {"about:blank/", Block},
                    {"about:BLANK", Block},
                    // The embedded assets: scheme and host only.
                    {"app://pellwick/index.html", Allow},
                    {"app://pellwick:8080/start.js?v=1#x", Allow},
                    {"app://PELLWICK/index.html", Block},
                    {"app://evil/index.html", Block},
                    {"app:pellwick/index.html", Block},
                    // Everything else is dropped.
                    {"file:///etc/passwd", Block},
                    {"data:text/html,<h1>hi</h1>", Block},
                    {"javascript:alert(1)", Block},
                    {"pellwick://auth/confirm?token=abc", Block},
                    {"tel:+441234567890", Block},
                    {"ftp://app.pellwick.com/apps", Block},
                    {"ws://app.pellwick.com/apps", Block},
                    {"wss://app.pellwick.com/apps", Block},
                });
}

TEST(ClassifyNavigation, HttpDevelopmentSiteWithPort) {
    expect_rows(testing::development_site(),
                {
                    {"http://localhost:3100/apps", Allow},
                    {"http://LOCALHOST:3100/research/x", Allow},
                    {"http://localhost:3100/", OpenExternally},
                    // The port takes part in the origin.
                    {"http://localhost/apps", OpenExternally},
                    {"http://localhost:3101/apps", OpenExternally},
                    {"http://127.0.0.1:3100/apps", OpenExternally},
                    // Same host and port over https is another origin.
                    {"https://localhost:3100/apps", OpenExternally},
                    // The site's host and port as userinfo of another host.
                    {"http://localhost:3100@evil.example/apps", OpenExternally},
                    {"https://localhost:3100@evil.example/apps", OpenExternally},
                    {"blob:http://localhost:3100/0b4c5e6a", Allow},
                    {"blob:http://localhost:3101/0b4c5e6a", Block},
                });
}

TEST(ClassifyNavigation, SignInHostComesFromTheBuild) {
    Site site = testing::production_site();
    auto url = url::Url::parse("https://" + std::string(build_settings::SIGNIN_HOST) + "/");
    ASSERT_TRUE(url);
    EXPECT_EQ(classify_navigation(*url, site), Allow);
    // Without a sign-in host nothing extra is admitted.
    EXPECT_EQ(classify_navigation(*url, site, ""), OpenExternally);
}

// The top frame's answer as a bool: whether the navigation proceeds.
auto top_frame(shell::NavigationHandler handler) {
    return [handler = std::move(handler)](std::string_view url) {
        return handler(url, shell::Frame::Top) == shell::NavigationAnswer::Proceed;
    };
}

TEST(NavigationCallback, DecidesAndHandsOffSiteUrlsToTheOpener) {
    PolicyApp fake;
    auto navigate = top_frame(make_navigation_handler(testing::production_site(), *fake.app));

    EXPECT_TRUE(navigate("https://app.pellwick.com/apps"));
    EXPECT_TRUE(fake.opener->opened.empty());

    // The opener gets the full serialisation; the window stays.
    EXPECT_FALSE(navigate("HTTPS://Evil.Example"));
    EXPECT_FALSE(navigate("https://app.pellwick.com/?ref=menu"));
    EXPECT_FALSE(navigate("mailto:support@pellwick.com"));
    EXPECT_EQ(fake.opener->opened, (std::vector<std::string>{"https://evil.example/",
                                                             "https://app.pellwick.com/?ref=menu",
                                                             "mailto:support@pellwick.com"}));

    // Dropped silently, unparsable text included.
    for (const char* text :
         {"javascript:alert(1)", "file:///etc/passwd", "https://", "http://[::1", "", "not a url"})
        EXPECT_FALSE(navigate(text)) << text;
    EXPECT_EQ(fake.opener->opened.size(), 3u);
}

TEST(NavigationCallback, OpenerFailureKeepsTheWindow) {
    PolicyApp fake;
    fake.opener->failing = true;
    auto navigate = top_frame(make_navigation_handler(testing::production_site(), *fake.app));
    EXPECT_FALSE(navigate("https://evil.example/"));
    EXPECT_EQ(fake.opener->opened.size(), 1u);
}

TEST(NewWindowCallback, NeverOpensASecondWindow) {
    PolicyApp fake;
    auto new_window = make_new_window_handler(testing::production_site(), *fake.app);

    new_window("https://app.pellwick.com/apps/7?x=1");
    // A blank window that the page means to fill in would only replace the page itself.
    new_window("about:blank");
    new_window("about:blank#x");
    new_window("");
    EXPECT_EQ(fake.main().navigations,
              (std::vector<std::string>{"https://app.pellwick.com/apps/7?x=1"}));

    new_window("https://news.example/story");
    new_window("javascript:window.close()");
    new_window("::");
    EXPECT_EQ(fake.opener->opened, std::vector<std::string>{"https://news.example/story"});
    EXPECT_EQ(fake.main().navigations.size(), 1u);
    EXPECT_EQ(fake.app->created.size(), 1u);
    EXPECT_EQ(fake.app->windows().size(), 1u);
}

TEST(AdmitInFrame, WebDataBlobAndBlankDocumentsOnly) {
    struct Row {
        const char* url;
        bool admitted;
    };
    const Row rows[] = {
        {"https://player.video.example/embed/1", true},
        {"http://127.0.0.1:3101/widget", true},
        {"data:text/html,<p>hi", true},
        {"blob:https://pay.example/0b4c5e6a-3d7f-4c1e-9f5b-2a8d6e7c1b90", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"ABOUT:blank#top", true},
        // Nothing that would leave the page or reach another program.
        {"mailto:support@pellwick.com", false},
        {"tel:+15551234", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"app://pellwick/index.html", false},
        {"weird-scheme://thing", false},
        {"about:config", false},
    };
    for (const Row& row : rows) {
        auto url = url::Url::parse(row.url);
        ASSERT_TRUE(url) << row.url;
        EXPECT_EQ(admit_in_frame(*url), row.admitted) << row.url;
    }
}

TEST(NavigationCallback, AFrameNeverReachesTheOpenerAndAnUnknownFrameWaitsWhenFramesDiffer) {
    using enum shell::NavigationAnswer;
    using shell::Frame;
    PolicyApp fake;
    auto navigate = make_navigation_handler(testing::production_site(), *fake.app);
    struct Row {
        const char* url;
        shell::NavigationAnswer sub, unknown;
    };
    const Row rows[] = {
        // The frames agree: answered at once.
        {"https://app.pellwick.com/apps", Proceed, Proceed},
        {"about:blank", Proceed, Proceed},
        {"javascript:alert(1)", Drop, Drop},
        {"weird-scheme://thing", Drop, Drop},
        {"not a url", Drop, Drop},
        // The start page's own URL is admitted at the top, and no other page can frame it.
        {"app://pellwick/index.html", Drop, Proceed},
        // The top frame would go elsewhere: the frame must be known first.
        {"https://player.video.example/embed/1", Proceed, AskWithFrame},
        {"https://app.pellwick.com/pricing", Proceed, AskWithFrame},
        {"mailto:support@pellwick.com", Drop, AskWithFrame},
        {"data:text/html,hi", Proceed, AskWithFrame},
        {"about:srcdoc", Proceed, AskWithFrame},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(navigate(row.url, Frame::Sub), row.sub) << row.url;
        EXPECT_EQ(navigate(row.url, Frame::Unknown), row.unknown) << row.url;
    }
    EXPECT_TRUE(fake.opener->opened.empty());
    // Once known to be the top frame's, the table holds.
    EXPECT_EQ(navigate("mailto:support@pellwick.com", Frame::Top), Drop);
    EXPECT_EQ(navigate("data:text/html,hi", Frame::Top), Drop);
    EXPECT_EQ(fake.opener->opened, std::vector<std::string>{"mailto:support@pellwick.com"});
}

TEST(ExternalOpenBudget, ABurstThenOnePerSecond) {
    using namespace std::chrono_literals;
    ExternalOpenBudget budget;
    const auto start = ExternalOpenBudget::Clock::time_point{} + 100s;
    struct Row {
        std::chrono::milliseconds at;
        bool admitted;
    };
    const Row rows[] = {
        // A burst of three at once, the rest of the burst dropped.
        {0ms, true},
        {0ms, true},
        {0ms, true},
        {0ms, false},
        {500ms, false},
        // One second refills one.
        {1000ms, true},
        {1100ms, false},
        {2000ms, true},
        // A long pause refills the burst and no more.
        {60000ms, true},
        {60000ms, true},
        {60000ms, true},
        {60000ms, false},
        // A clock that goes back refills nothing.
        {59000ms, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(budget.take(start + row.at), row.admitted) << row.at.count() << " ms";
}

TEST(NewWindowCallback, NavigationsAndNewWindowsShareOneBudget) {
    PolicyApp fake;
    // The clock stands still: however long the thousand calls take, nothing refills.
    testing::TestClock clock;
    auto budget = std::make_shared<ExternalOpenBudget>(clock);
    auto new_window = make_new_window_handler(testing::production_site(), *fake.app, budget);
    auto navigate =
        top_frame(make_navigation_handler(testing::production_site(), *fake.app, budget));
    for (int i = 0; i < 1000; ++i)
        new_window("https://news.example/" + std::to_string(i));
    EXPECT_FALSE(navigate("mailto:support@pellwick.com"));
    EXPECT_EQ(fake.opener->opened,
              (std::vector<std::string>{"https://news.example/0", "https://news.example/1",
                                        "https://news.example/2"}));
    // In-app pages are not opens: they still load.
    new_window("https://app.pellwick.com/apps");
    EXPECT_EQ(fake.main().navigations, std::vector<std::string>{"https://app.pellwick.com/apps"});
    // A second on the handlers' clock refills one, for either of them.
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(navigate("mailto:support@pellwick.com"));
    new_window("https://news.example/late");
    EXPECT_EQ(fake.opener->opened.size(), 4u);
    EXPECT_EQ(fake.opener->opened.back(), "mailto:support@pellwick.com");
}

TEST(NewWindowCallback, WithoutMainWindowAnAdmittedUrlGoesNowhere) {
    PolicyApp fake(PolicyApp::MainWindow::Missing);
    auto new_window = make_new_window_handler(testing::production_site(), *fake.app);
    new_window("https://app.pellwick.com/apps");
    EXPECT_TRUE(fake.app->windows().empty());
    EXPECT_TRUE(fake.opener->opened.empty());
}

TEST(NewWindowCallback, FailedNavigateIsIgnored) {
    PolicyApp fake;
    fake.main().fail("navigate");
    auto new_window = make_new_window_handler(testing::production_site(), *fake.app);
    new_window("https://app.pellwick.com/apps");
    EXPECT_EQ(fake.main().calls(), std::vector<std::string>{"navigate"});
    EXPECT_TRUE(fake.opener->opened.empty());
}

class DownloadCallback : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) {
        std::ofstream(dir() / name) << "data";
        return dir() / name;
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    static shell::DownloadRequested requested(std::filesystem::path destination) {
        return {"https://app.pellwick.com/export/report.csv", std::move(destination)};
    }
    static shell::DownloadFinished finished(std::optional<std::filesystem::path> path,
                                            bool success) {
        return {"https://app.pellwick.com/export/report.csv", std::move(path), success};
    }

    PolicyApp fake;
    shell::DownloadHandler download = make_download_handler(*fake.app);

private:
    testing::TempDir m_dir{"pellwick-dl"};
};

TEST_F(DownloadCallback, FinishedWithoutPathRevealsTheRememberedDestinationOnce) {
    auto report = file("report.csv");
    EXPECT_TRUE(download(requested(report)));
    EXPECT_TRUE(download(finished(std::nullopt, true)));
    EXPECT_EQ(fake.opener->revealed, std::vector<std::filesystem::path>{report});

    EXPECT_TRUE(download(finished(std::nullopt, true)));
    EXPECT_EQ(fake.opener->revealed.size(), 1u);
}

TEST_F(DownloadCallback, LaterRequestReplacesTheEarlierDestination) {
    auto first = file("first.csv");
    auto second = file("second.csv");
    EXPECT_TRUE(download(requested(first)));
    EXPECT_TRUE(download(requested(second)));
    EXPECT_TRUE(download(finished(std::nullopt, true)));
    EXPECT_EQ(fake.opener->revealed, std::vector<std::filesystem::path>{second});
}

TEST_F(DownloadCallback, OwnPathIsRevealedCanonicalAndLeavesTheRememberedOne) {
    auto remembered = file("remembered.csv");
    auto written = file("written.csv");
    std::filesystem::create_symlink(written, dir() / "link.csv");
    EXPECT_TRUE(download(requested(remembered)));

    EXPECT_TRUE(download(finished(dir() / "." / "sub" / ".." / "link.csv", true)));
    // "sub" does not exist, so that one path cannot be canonicalised; the direct one can.
    EXPECT_TRUE(download(finished(dir() / "." / "link.csv", true)));
    EXPECT_EQ(fake.opener->revealed, std::vector<std::filesystem::path>{written});

    EXPECT_TRUE(download(finished(std::nullopt, true)));
    EXPECT_EQ(fake.opener->revealed, (std::vector<std::filesystem::path>{written, remembered}));
}

TEST_F(DownloadCallback, FailuresRevealNothing) {
    auto report = file("report.csv");
    // A failed download, with or without its own path.
    EXPECT_TRUE(download(requested(report)));
    EXPECT_TRUE(download(finished(report, false)));
    EXPECT_TRUE(download(finished(std::nullopt, false)));
    // The failed event used up the remembered destination.
    EXPECT_TRUE(download(finished(std::nullopt, true)));
    // A path that no longer exists cannot be canonicalised.
    EXPECT_TRUE(download(finished(dir() / "gone.csv", true)));
    EXPECT_TRUE(fake.opener->revealed.empty());

    // A failing file manager changes no answer.
    fake.opener->failing = true;
    EXPECT_TRUE(download(finished(report, true)));
    EXPECT_EQ(fake.opener->revealed.size(), 1u);
}

} // namespace
} // namespace pellwick
