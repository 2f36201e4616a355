/*
 * Builds the application on a fake shell and checks how its main window is created, hidden,
 * brought back and guarded. The fixture builds the application, run() lets setup create the
 * window, and the tests then fire events or page calls and read the fake window's log and state.
 * Tests of failed setup fire Ready themselves to see the status that run() turns into an exit
 * code. A second fixture prepares a socket and an environment variable before building, since a
 * restarted program takes its handover from them. Two plain tests cover raising a window and
 * choosing the page to resume.
 */
#include "main/setup.h"
#include "main/startup.h"
#include "site/site.h"
#include "support/fake_shell.h"
#include "updates/restart/restart_channel.h"
#include "url/url.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pellwick {
namespace {

using shell::RunEventKind;
using testing::FakeApp;
using testing::FakeBackend;
using testing::FakeUrlScheme;
using testing::FakeWindow;
using Calls = std::vector<std::string>;

// The program as start-up builds it; `run` hands the loop handle_run_event and runs setup_app.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override { build(); }

    // Can be called again within a test for a fresh application. Assigning owner destroys the one
    // before, so a reference taken from app() or main() must not be kept across the call.
    void build() {
        auto built = build_application(*backend);
        ASSERT_TRUE(built) << built.error().message;
        owner = std::move(*built);
    }
    // Needed before main() is used, as the window exists only once setup has created it. A failed
    // setup gives a status other than 0 and fails the test here.
    void run() { ASSERT_EQ(owner->run(handle_run_event), 0); }

    FakeApp& app() { return *backend->app; }
    FakeWindow& main() { return app().fake_window("main"); }
    const Site& site() { return app().state<Site>(); }
    // Gives the calls logged after a point in time, where mark is the log's size at that moment.
    // With a mark of 4 and a log of 7 entries it returns the last three. Take the mark after the
    // preparing calls, or they count too.
    Calls calls_since(size_t mark) {
        Calls all = main().calls();
        return Calls(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }

    std::unique_ptr<FakeBackend> backend = std::make_unique<FakeBackend>();
    // Holds the application; backend->app is a bare pointer to it, so app() and main() are usable
    // only while this is set.
    std::unique_ptr<shell::RunnableApp> owner;
};

TEST_F(MainWindow, SetupCreatesTheOneMainWindow) {
    run();
    ASSERT_EQ(app().created.size(), 1u);
    const shell::WindowSpec& spec = app().created[0];
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Pellwick");
    // The site's page at once, the probe beside it, on the start page's colours until it shows.
    EXPECT_EQ(spec.url, site().origin_text() + "/apps");
    // Asserted and not just expected, since the next lines dereference the optional.
    ASSERT_TRUE(spec.probe);
    EXPECT_EQ(spec.probe->url, site().origin_text() + "/login");
    EXPECT_EQ(spec.probe->time_limit, std::chrono::milliseconds(8000));
    ASSERT_TRUE(spec.first_background);
    EXPECT_EQ(spec.first_background->light, 0xf4f4f4u);
    EXPECT_EQ(spec.first_background->dark, 0x0b0b0bu);
    EXPECT_EQ(spec.width, 1280);
    EXPECT_EQ(spec.height, 860);
    EXPECT_EQ(spec.min_width, 480);
    EXPECT_EQ(spec.min_height, 600);
    EXPECT_EQ(spec.user_agent,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/26.0 Safari/605.1.15 Pellwick-Mac/0.2.0");
    EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_download);
    EXPECT_EQ(app().windows().size(), 1u);
    // The deep-link handler is installed once.
    EXPECT_EQ(app().service<FakeUrlScheme>().handlers.size(), 1u);
}

// setup_app with a given site: the script its pages get and the pattern its capability covers,
// as fixed texts.
TEST_F(MainWindow, SetupGivesPagesTheScriptAndTheCapabilityOfItsSite) {
    struct Row {
        const char* origin;
        const char* script;
        const char* pattern;
    } rows[] = {
        {"http://localhost:3100",
         "document.documentElement.dataset.desktop = \"mac\"; if (window.location.protocol === "
         "\"app:\") window.PELLWICK_ORIGIN = \"http://localhost:3100\";",
         "http://localhost:3100/*"},
        {"https://app.pellwick.com",
         "document.documentElement.dataset.desktop = \"mac\"; if (window.location.protocol === "
         "\"app:\") window.PELLWICK_ORIGIN = \"https://app.pellwick.com\";",
         "https://app.pellwick.com/*"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin);
        build(); // a fresh application whose own setup never runs
        // Called directly, not through run(), because the site has to differ from row to row.
        ASSERT_TRUE(setup_app(app(), Site::resolve_from(row.origin, "https://app.pellwick.com")));
        ASSERT_EQ(app().created.size(), 1u);
        EXPECT_EQ(app().created[0].initialization_script, row.script);

        ASSERT_EQ(app().capabilities().size(), 1u);
        const shell::Capability& site_cap = app().capabilities()[0];
        EXPECT_EQ(site_cap.identifier, "site");
        EXPECT_EQ(site_cap.description, "");
        // Local covers the embedded start page, while the remote pattern below covers the site's
        // own pages.
        EXPECT_TRUE(site_cap.local);
        EXPECT_EQ(site_cap.remote_urls, (std::vector<std::string>{row.pattern}));
        EXPECT_EQ(site_cap.windows, (std::vector<std::string>{"main"}));
        // Vectors compare in order, so listing the same permissions in another order fails too.
        EXPECT_EQ(site_cap.permissions,
                  (std::vector<std::string>{"window:allow-start-dragging",
                                            "window:allow-internal-toggle-maximize",
                                            "allow-set-unread"}));
    }
}

// Setup has to fail as a whole: without a window, no capability is granted and no deep-link
// handler is left behind.
TEST_F(MainWindow, SetupFailsWhenTheWindowCannotBeCreated) {
    app().fail_create_window = true;
    auto status = app().fire(RunEventKind::Ready);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "cannot create window");
    EXPECT_TRUE(app().windows().empty());
    EXPECT_TRUE(app().capabilities().empty());
    EXPECT_TRUE(app().service<FakeUrlScheme>().handlers.empty());
    // The shell's run reports the failed setup.
    EXPECT_NE(owner->run(handle_run_event), 0);
}

// A shell that refuses every capability.
class RefusingApp : public FakeApp {
public:
    using FakeApp::FakeApp;
    shell::Status grant_capability(shell::Capability) override {
        return shell::fail(shell::Error::denied("capabilities are refused"));
    }
};
class RefusingBackend : public FakeBackend {
public:
    // Puts a RefusingApp where the usual fake would be, so that setup meets the refusal through
    // the ordinary path.
    shell::Result<std::unique_ptr<shell::RunnableApp>> build(shell::Builder builder,
                                                             config::Config config) override {
        auto fake = std::make_unique<RefusingApp>(std::move(builder), std::move(config),
                                                  std::make_unique<shell::MenuFactory>());
        if (auto s = fake->initialize(); !s)
            return shell::fail(s.error());
        // Taken before the move in the return, after which fake is null. On a failed initialize
        // this line is not reached, and app keeps its former value instead of pointing at a
        // destroyed object.
        app = fake.get();
        return std::unique_ptr<shell::RunnableApp>(std::move(fake));
    }
};

// SetUp has already built an application with the ordinary backend, so the backend is swapped and
// the build repeated before Ready is fired.
TEST_F(MainWindow, SetupFailsWhenTheCapabilityIsRefused) {
    backend = std::make_unique<RefusingBackend>();
    build();
    auto status = app().fire(RunEventKind::Ready);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, shell::Error::Kind::Denied);
    EXPECT_EQ(status.error().message, "capabilities are refused");
    // Setup stops there: no deep-link handler is installed.
    EXPECT_TRUE(app().service<FakeUrlScheme>().handlers.empty());
}

TEST_F(MainWindow, CloseHidesTheWindowAndKeepsIt) {
    run();
    // Kept to show that closing leaves the very same window in place, and does not drop it and
    // create another.
    auto before = app().window("main");
    EXPECT_TRUE(main().request_close()); // prevented
    EXPECT_FALSE(main().visible);
    EXPECT_EQ(app().window("main"), before);

    // A failed hide is dropped; the close is still prevented.
    ASSERT_TRUE(main().show());
    // The window was shown again first, so that this close really has something to hide when the
    // hide fails.
    main().fail("hide");
    EXPECT_TRUE(main().request_close());
    EXPECT_EQ(app().window("main"), before);
}

// Only closing may hide the window. The loop forbids just "hide" and doesn't ask for an empty log,
// so these events are free to cause other calls.
TEST_F(MainWindow, OtherWindowEventsAreIgnored) {
    run();
    size_t mark = main().calls().size();
    main().fire(shell::Moved{{10, 20}});
    main().fire(shell::Resized{{800, 700}});
    main().fire(shell::FocusChanged{true});
    main().fire(shell::FocusChanged{false});
    EXPECT_TRUE(main().visible);
    for (const auto& call : calls_since(mark))
        EXPECT_NE(call, "hide");
}

// Minimised and closed together, the window needs all three steps: "show" alone would leave it
// minimised. The exact order is checked, and the mark is set after the preparation so that its
// calls stay out.
TEST_F(MainWindow, ReopenBringsTheClosedMinimisedWindowBack) {
    run();
    main().minimize();
    ASSERT_TRUE(main().request_close());
    size_t mark = main().calls().size();
    ASSERT_TRUE(app().fire(RunEventKind::Reopen));
    EXPECT_EQ(calls_since(mark), (Calls{"unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(main().minimized);
    EXPECT_TRUE(main().focused);
}

TEST_F(MainWindow, AClickOnANotificationBringsTheClosedMinimisedWindowBack) {
    run();
    main().minimize();
    ASSERT_TRUE(main().request_close());
    // An alerts page is already open, so the click only reads the address and raises the window;
    // no call to change the page may appear in the list below.
    main().url = site().origin_text() + "/alerts";
    size_t mark = main().calls().size();
    app().service<testing::FakeNotifier>().click();
    EXPECT_EQ(calls_since(mark), (Calls{"current_url", "unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main().visible);
    EXPECT_TRUE(main().focused);
}

TEST_F(MainWindow, AClickOnANotificationShowsTheAlertsUnlessAnAlertsPageIsOpen) {
    run();
    const std::string origin = site().origin_text();
    // The path must match by whole segments and the origin must be the site's. "/alertsx" begins
    // with the same letters but still opens the alerts, and so does "/alerts" on another host,
    // while "/alerts/42?tab=all#top" counts as an alerts page and is left alone.
    struct Case {
        std::string shown;
        bool opens_alerts;
    } cases[] = {
        {origin + "/apps", true},
        {origin + "/alertsx", true},
        {"app://pellwick/index.html", true},
        {"http://other.example/alerts", true},
        {origin + "/alerts", false},
        {origin + "/alerts/42?tab=all#top", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        main().url = c.shown;
        // All cases share one window, so requests left from the case before would be taken for
        // this one's.
        main().scripts.clear();
        main().navigations.clear();
        main().minimize();
        app().service<testing::FakeNotifier>().click();
        // Scripts and navigations are searched together, because the test asks only whether the
        // page was sent to "/alerts" and not by which of the two ways.
        std::vector<std::string> asked = main().scripts;
        asked.insert(asked.end(), main().navigations.begin(), main().navigations.end());
        const bool went = std::ranges::any_of(asked, [](const std::string& text) {
            return text.find("/alerts") != std::string::npos;
        });
        EXPECT_EQ(went, c.opens_alerts) << ::testing::PrintToString(asked);
        EXPECT_TRUE(main().visible && !main().minimized && main().focused);
    }
}

// Asking to exit must not flash the hidden window: not one call may reach it.
TEST_F(MainWindow, OtherRunEventsLeaveAHiddenWindowHidden) {
    run();
    ASSERT_TRUE(main().request_close());
    size_t mark = main().calls().size();
    ASSERT_TRUE(app().fire(RunEventKind::ExitRequested));
    EXPECT_TRUE(calls_since(mark).empty());
    EXPECT_FALSE(main().visible);
}

TEST_F(MainWindow, TheUsersQuitAsksWhileADownloadRunsAndQuitsOtherwise) {
    run();
    auto& dialogs = app().service<testing::FakeDialogs>();
    app().request_quit();
    // With no download running, the quit takes effect at once and asks nothing. The code is then
    // cleared, or the later checks would see this value.
    EXPECT_EQ(app().exit_code, 0);
    app().exit_code.reset();

    // The download callback the window was given reports one under way.
    ASSERT_TRUE(app().created[0].on_download(shell::DownloadRequested{
        "http://localhost:3100/apps/report.csv", "/nowhere/report.csv", 1}));
    EXPECT_EQ(main().activity, (shell::Activity{"Downloading report.csv"}));
    app().request_quit();
    ASSERT_EQ(dialogs.snapshot().size(), 1u);
    EXPECT_EQ(dialogs.snapshot()[0].dialog.title, "A download is in progress. Quit anyway?");
    // The quit is on hold while the question is open; the exit code appears only after the answer
    // below says yes.
    EXPECT_FALSE(app().exit_code);
    dialogs.snapshot()[0].answered(true);
    EXPECT_EQ(app().exit_code, 0);
}

TEST_F(MainWindow, ReopenWithoutTheWindowDoesNothing) {
    // Called without run(), so no window was ever created. Reopen must cope with that and must not
    // create one itself.
    handle_run_event(app(), {RunEventKind::Reopen, false});
    EXPECT_TRUE(app().windows().empty());
    EXPECT_TRUE(app().created.empty());
}

// Each pass makes one step fail and expects the other two to take effect. With "show" failing, the
// window ends up no longer minimised, still not visible, and focused.
TEST(BringToFront, AFailedStepDoesNotStopTheNext) {
    for (const char* failing : {"unminimize", "show", "set_focus"}) {
        SCOPED_TRACE(failing);
        FakeWindow window({});
        window.visible = false;
        window.minimized = true;
        window.fail(failing);
        bring_to_front(window);
        // The failing call is logged as well, so the list is the same in all three passes.
        EXPECT_EQ(window.calls(), (Calls{"unminimize", "show", "set_focus"}));
        EXPECT_EQ(window.minimized, std::string_view(failing) == "unminimize");
        EXPECT_EQ(window.visible, std::string_view(failing) != "show");
        EXPECT_EQ(window.focused, std::string_view(failing) != "set_focus");
    }
}

TEST_F(MainWindow, OnlyTheSitesPagesInTheMainWindowMayCallSetUnread) {
    run();
    const std::string origin = site().origin_text();
    const std::string host(site().origin().host().value_or(""));
    // Each refused row breaks one condition: the window's label, the reported origin, or the match
    // between origin and URL. An origin is filled in where it must disagree with the URL, or where
    // the URL has no usable origin of its own.
    struct Row {
        const char* what;
        std::string window;
        std::string url;
        std::string origin; // as the bridge relay reports it; empty: the URL's own origin
        bool allowed;
    } rows[] = {
        {"the embedded start page", "main", "app://pellwick/index.html", "app://pellwick", true},
        {"a page of the site", "main", origin + "/apps/1?tab=2#k", "", true},
        {"another origin (the sign-in service)", "main", "https://accounts.google.com/signin", "",
         false},
        // With the development site "http://localhost:31000/apps".
        {"a longer port or host than the site's, text-wise a prefix", "main", origin + "0/apps", "",
         false},
        // With the development site "http://localhost:3100.evil.example/", which does not even
        // parse (the port is not a number); the relay's report is refused all the same.
        {"the site's host and port as a subdomain label", "main", origin + ".evil.example/",
         origin + ".evil.example", false},
        {"the site's origin claimed by a foreign page", "main", "https://evil.example/apps", origin,
         false},
        // The origin and the URL must belong together.
        {"the asset origin reported with a foreign URL", "main", "https://evil.example/apps",
         "app://pellwick", false},
        {"the asset origin inherited by a blank page", "main", "about:blank", "app://pellwick",
         false},
        {"the asset origin with another asset host", "main", "app://other/index.html",
         "app://pellwick", false},
        {"a site URL whose document has an opaque origin (sandboxed)", "main", origin + "/apps",
         "null", false},
        {"a site page in another window", "other", origin + "/apps", "", false},
        {"the start page in another window", "other", "app://pellwick/index.html", "app://pellwick",
         false},
    };
    // The capability names only "main", so a second window is needed to show that the same pages
    // are refused there.
    shell::WindowSpec other_spec;
    other_spec.label = "other";
    ASSERT_TRUE(app().create_window(std::move(other_spec)));
    FakeWindow& other = app().fake_window("other");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell::PageCaller caller{row.window, row.origin, row.url};
        if (caller.origin.empty()) {
            auto parsed = url::Url::parse(row.url);
            ASSERT_TRUE(parsed);
            caller.origin = parsed->origin().serialize();
        }
        FakeWindow& window = app().fake_window(row.window);
        // Rows share the windows, so a badge from an allowed row would otherwise still be there
        // when a refused one is checked.
        window.badge.reset();
        auto answer =
            app().handle_page_call(window, caller, "set_unread", R"({"count": 3, "latest": null})");
        if (row.allowed) {
            ASSERT_TRUE(answer) << answer.error().message;
            // The command has nothing to return, which reaches the page as the JSON text "null";
            // its effect is the badge, "3" for a count of 3.
            EXPECT_EQ(*answer, "null");
            EXPECT_EQ(window.badge, "3");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, shell::Error::Kind::Denied);
            EXPECT_FALSE(window.badge);
        }
    }

    // A call the capability admits for "main" is not carried out on another window.
    main().badge.reset();
    // The caller's details name "main" and would be admitted by themselves, but the window passed
    // along is the other one. The call must be refused, and neither window may get a badge.
    auto misrouted = app().handle_page_call(other, {"main", origin, origin + "/apps"}, "set_unread",
                                            R"({"count": 3})");
    ASSERT_FALSE(misrouted);
    EXPECT_EQ(misrouted.error().kind, shell::Error::Kind::Denied);
    EXPECT_FALSE(other.badge);
    EXPECT_FALSE(main().badge);
}

// The two window commands allowed here match two of the permissions granted in setup. Anything
// outside that list is refused with Denied, even a harmless-looking title change.
TEST_F(MainWindow, ASitePageMayDragAndZoomTheWindowAndCallNothingElse) {
    run();
    shell::PageCaller page{"main", site().origin_text(), site().origin_text() + "/apps"};
    for (const char* command : {"window:start_dragging", "window:toggle_maximize"})
        EXPECT_TRUE(app().handle_page_call(main(), page, command, "{}")) << command;
    for (const char* command : {"window:close", "window:set_title", "opener:open_url", "notify"}) {
        auto answer = app().handle_page_call(main(), page, command, "{}");
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error().kind, shell::Error::Kind::Denied) << command;
    }
}

// What is resumed is the path with its query and fragment but without the origin, as in
// "/apps/123/keywords?sort=rank#top". Text that isn't a URL gives no path, just like a page that
// may not be resumed.
TEST(ResumePath, OnlyAnInAppPageOfTheSiteOtherThanASignInIsResumed) {
    const Site site = Site::resolve_from("https://app.pellwick.com", "https://app.pellwick.com");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://app.pellwick.com/alerts", "/alerts"},
        {"https://app.pellwick.com/apps/123/keywords?sort=rank#top",
         "/apps/123/keywords?sort=rank#top"},
        {"https://app.pellwick.com/pricing", std::nullopt}, // not in-app
        {"https://other.example/apps", std::nullopt},       // another site
        {"http://app.pellwick.com/apps", std::nullopt},     // another origin
        {"https://accounts.google.com/apps", std::nullopt}, // the sign-in host
        {"https://app.pellwick.com/auth/confirm?token=Abcdefghij_0123456789", std::nullopt},
        {"https://app.pellwick.com/auth", std::nullopt},
        {"app://pellwick/index.html", std::nullopt}, // the start page itself
        {"about:blank", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, path] : cases)
        EXPECT_EQ(resume_path(site, url), path) << url;
}

// The program started by a restart: the restarting instance's end of the channel, as it leaves it.
class RestartedMainWindow : public MainWindow {
protected:
    // Left empty to hold back the base fixture's build: start() must have the channel and the
    // variable ready first.
    void SetUp() override {}
    // Leaves the handover waiting in the socket, then builds and runs the application. The
    // application gets one end as RESTART_CHANNEL_FD, and the test keeps the other to hear what
    // comes back.
    void start(const updates::Handover& handover) {
        // Descriptor 3 taken first, so that neither end of the pair lands there.
        ASSERT_EQ(::dup2(STDERR_FILENO, updates::RESTART_CHANNEL_FD), updates::RESTART_CHANNEL_FD);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        std::string text = updates::encode_handover(handover);
        // Nobody reads yet, so the text has to fit the socket's buffer. Shutting down the writing
        // side afterwards gives the reader an end of input, while this end can still receive the
        // answer.
        ASSERT_EQ(::send(ends[0], text.data(), text.size(), 0), ssize_t(text.size()));
        ::shutdown(ends[0], SHUT_WR);
        // Replaces the placeholder on that number in one step. The first descriptor for this end
        // is closed next, leaving just the one the application is told about.
        ASSERT_EQ(::dup2(ends[1], updates::RESTART_CHANNEL_FD), updates::RESTART_CHANNEL_FD);
        ::close(ends[1]);
        peer = ends[0];
        ::setenv(std::string(updates::RESTART_CHANNEL_VARIABLE).c_str(), "3", 1);
        build();
        run();
    }
    // The application goes first, while its channel still has a partner; the test's end is closed
    // after it.
    void TearDown() override {
        owner.reset();
        if (peer >= 0)
            ::close(peer);
    }
    // Waits up to the given time and returns what one read delivers, at most 64 bytes. A timeout,
    // an error and a closed channel all give an empty string, so empty means only that no word
    // came.
    std::string heard(int timeout_ms) {
        pollfd ready{peer, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0)
            return {};
        char buffer[64];
        ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    // Stays -1 when start() stops before the pair is made, so TearDown has nothing to close.
    int peer = -1;
};

TEST_F(RestartedMainWindow, TheStartPageOpensTheUsersPageAndItsShowingIsReportedOnce) {
    auto page = Site::resolve().join("/alerts?tab=2");
    ASSERT_TRUE(page);
    start({std::string(page->href()), std::nullopt, ""});
    // Its word back must not wait on the network: the start page first, no probe.
    EXPECT_EQ(app().created[0].url, "/index.html");
    EXPECT_FALSE(app().created[0].probe);
    EXPECT_NE(app().created[0].initialization_script.find(
                  " if (window.location.protocol === \"app:\") window.PELLWICK_START_PATH = "
                  "\"/alerts?tab=2\";"),
              std::string::npos)
        << app().created[0].initialization_script;
    // A site page, or the start page in a hidden window, proves nothing.
    main().fire(shell::PageLoaded{std::string(page->href())});
    // Two loads that must not count: a site page in a visible window, then the start page in a
    // hidden one. Only the start page loading in a visible window, further down, may send the
    // word.
    ASSERT_TRUE(main().hide());
    main().fire(shell::PageLoaded{"app://pellwick/index.html"});
    // Silence can only be shown by waiting, so this call always costs its 100 ms when the test
    // passes; the later wait of 1000 ms ends as soon as the word arrives.
    EXPECT_EQ(heard(100), "");
    ASSERT_TRUE(main().show());
    main().fire(shell::PageLoaded{"app://pellwick/index.html"});
    EXPECT_EQ(heard(1000), updates::STARTED_WORD);
    // The handover named no failed version, so there is nothing to tell the user.
    EXPECT_TRUE(app().service<testing::FakeDialogs>().snapshot().empty());
}

// The opposite handover: no page to return to, but a version and the reason it failed. The script
// then sets no start path, and the user gets a dialog.
TEST_F(RestartedMainWindow, AVersionPutBackSaysTheUpdateFailed) {
    start({std::nullopt, "0.2.1", "it exited with status 1"});
    EXPECT_EQ(app().created[0].initialization_script.find("PELLWICK_START_PATH"),
              std::string::npos);
    auto& dialogs = app().service<testing::FakeDialogs>();
    // Waits for the dialog to be there before its entry is read; indexing an empty snapshot would
    // be undefined behaviour.
    ASSERT_TRUE(dialogs.wait_for(1));
    EXPECT_EQ(dialogs.snapshot()[0].dialog.title, "Couldn\u2019t update Pellwick");
}

} // namespace
} // namespace pellwick
