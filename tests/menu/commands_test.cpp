#include "main/startup.h"
#include "menu/commands.h"
#include "menu/zoom.h"
#include "site/main_window.h"
#include "site/page_bootstrap.h"
#include "site/site.h"
#include "support/fake_shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using testing::FakeApp;
using testing::FakeBackend;
using testing::FakeOpener;
using testing::FakeWindow;
using Calls = std::vector<std::string>;

// `dispatchEvent` returns false when a listener cancels the event, so the page loads the path
// itself only if no listener took it over. The enclosing function keeps `path` and `event` out of
// the page's globals.
TEST(NavigateScript, DispatchesTheCancelableEventWithThePath) {
    EXPECT_EQ(navigate_script("/apps"),
              "(() => { const path = \"/apps\"; const event = new "
              "CustomEvent(\"pellwick:navigate\", { detail: path, cancelable: true }); if "
              "(window.dispatchEvent(event)) window.location.assign(path); })()");
}

TEST(NavigateScript, ThePathStaysOneStringLiteral) {
    // Left unescaped, the quote would end the literal and the rest of the path would run as
    // script. The `/` after `\x1f` also matters to C++: without it the hex escape would take in
    // the letters `caf`.
    const std::string path = "/apps/\"x\\y\n\x01\x1f/caf\xC3\xA9";
    const std::string script = navigate_script(path);
    const std::string prefix = "(() => { const path = ";
    const std::string rest = "; const event = new CustomEvent(";
    ASSERT_TRUE(script.starts_with(prefix));
    // Cuts out the literal between the fixed texts around it, which works because this path does
    // not contain the text in `rest`.
    auto end = script.find(rest);
    ASSERT_NE(end, std::string::npos);
    const std::string literal = script.substr(prefix.size(), end - prefix.size());
    // Parsing fails on anything after the closing quote, so success with an equal value shows one
    // complete string holding the original bytes.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), path) << literal;
    // Nothing but JSON's escapes: the non-ASCII letter is left as it is.
    EXPECT_NE(literal.find("caf\xC3\xA9"), std::string::npos) << literal;
}

// The program as built at start, with setup_app run: the main window exists.
class MenuCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = build_application(backend);
        ASSERT_TRUE(built) << built.error().message;
        owner = std::move(*built);
        ASSERT_TRUE(app().fire(shell::RunEventKind::Ready));
    }

    FakeApp& app() { return *backend.app; }
    FakeWindow& main() { return app().fake_window("main"); }
    FakeOpener& opener() { return app().service<FakeOpener>(); }
    const Site& site() { return app().state<Site>(); }
    // The site's origin without a trailing "/", to which paths are appended.
    std::string origin() { return site().origin_text(); }

    std::string host() { return std::string(site().origin().host().value_or("")); }
    // Always differs from the site's own scheme: an `http` site gives `https`, any other gives
    // `http`. The row using it thus holds for a local site and a deployed one.
    std::string other_scheme() { return site().origin().scheme() == "http" ? "https" : "http"; }

    // Chooses the item as the backend reports it; returns the window calls it made.
    Calls choose(std::string_view id) {
        // Needs the main window even for a choice that leaves it alone, because the window's log
        // is what gets compared.
        size_t before = main().calls().size();
        app().handle_menu_selection(id);
        Calls all = main().calls();
        return Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // Goes through a close request, as a user would; the handler from setup prevents the close and
    // hides the window.
    void hide() {
        ASSERT_TRUE(main().request_close());
        ASSERT_FALSE(main().visible);
    }

    FakeBackend backend;
    std::unique_ptr<shell::RunnableApp> owner;
};

TEST_F(MenuCommands, GoOnASitePageLetsThePageDecide) {
    main().url = origin() + "/apps/1";
    EXPECT_EQ(choose("go:/apps"),
              (Calls{"unminimize", "show", "set_focus", "current_url", "evaluate_script"}));
    // The expectation is built with `navigate_script` itself, whose text the tests above pin down.
    EXPECT_EQ(main().scripts, (std::vector<std::string>{navigate_script("/apps")}));
    EXPECT_TRUE(main().navigations.empty());
}

// What follows `go:` is the path joined to the site's origin, so `go:/research` loads the origin
// plus `/research`.
TEST_F(MenuCommands, GoElsewhereLoadsTheJoinedUrl) {
    main().url = "app://pellwick/index.html";
    EXPECT_EQ(choose("go:/research"),
              (Calls{"unminimize", "show", "set_focus", "current_url", "navigate"}));
    EXPECT_EQ(main().navigations, (std::vector<std::string>{origin() + "/research"}));
    EXPECT_TRUE(main().scripts.empty());
}

TEST_F(MenuCommands, TheShownPageDecidesBetweenScriptAndLoad) {
    // The parsed origin counts, not how the text begins: a `blob:` URL has the origin of the URL
    // inside it, while port 1 on the same host is a different origin.
    struct Row {
        std::string url; // the page shown; empty when reading it fails
        bool script;     // the navigate event is dispatched, else the target loads
    } rows[] = {
        // Pages of the site, however the URL is written.
        {origin() + "/settings?tab=1#x", true},
        {origin() + "/", true},
        {"blob:" + origin() + "/0d3c5e1a", true},
        // Not the site: the start page, a blank page, a foreign origin, the site's scheme changed,
        // another port, a text that is no URL, and a failed read.
        {"app://pellwick/index.html", false},
        {"about:blank", false},
        {"https://accounts.google.com/signin", false},
        {other_scheme() + "://" + host() + "/apps", false},
        {std::string(site().origin().scheme()) + "://" + host() + ":1/apps", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // The fake collects scripts and loads across choices, and a failure set with `fail` lasts
        // until erased, so all three are reset for each row.
        main().scripts.clear();
        main().navigations.clear();
        main().failing.erase("current_url");
        if (row.url.empty())
            main().fail("current_url");
        else
            main().url = row.url;
        (void)choose("go:/web");
        if (row.script) {
            EXPECT_EQ(main().scripts, (std::vector<std::string>{navigate_script("/web")}));
            EXPECT_TRUE(main().navigations.empty());
        } else {
            EXPECT_TRUE(main().scripts.empty());
            EXPECT_EQ(main().navigations, (std::vector<std::string>{origin() + "/web"}));
        }
    }
}

TEST_F(MenuCommands, AFailedEventScriptIsNotFollowedByALoad) {
    main().url = origin() + "/apps";
    // The shown page is one of the site's, so the event is the chosen way; an error from it must
    // not switch to the other branch.
    main().fail("evaluate_script");
    (void)choose("go:/alerts");
    EXPECT_TRUE(main().navigations.empty());
}

TEST_F(MenuCommands, GoBringsAHiddenMinimisedWindowBack) {
    hide();
    main().minimize();
    main().url = "app://pellwick/index.html";
    (void)choose("go:/settings");
    EXPECT_TRUE(main().visible);
    EXPECT_FALSE(main().minimized);
    EXPECT_TRUE(main().focused);
    EXPECT_EQ(main().navigations, (std::vector<std::string>{origin() + "/settings"}));
}

TEST_F(MenuCommands, PageCommandsActOnTheHiddenWindowWithoutShowingIt) {
    hide();
    // The web view's own operations: no script, which a page whose process ended cannot run.
    struct Row {
        const char* id;
        Calls calls;
    } rows[] = {
        {"back", {"go_back"}},
        {"forward", {"go_forward"}},
        {"reload", {"current_url", "reload"}},
    };
    main().url = origin() + "/apps";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(choose(row.id), row.calls);
    }
    // Reload whatever the page, or none: an engine's error page, a page that cannot be read.
    main().fail("current_url");
    EXPECT_EQ(choose("reload"), (Calls{"current_url", "reload"}));
    EXPECT_FALSE(main().visible);
    EXPECT_TRUE(main().scripts.empty());
    EXPECT_TRUE(main().navigations.empty());
}

TEST_F(MenuCommands, ReloadOnTheStoppedPageAsksForThePageThatStopped) {
    for (std::string shown :
         {std::string(STOPPED_PAGE_URL), std::string(STOPPED_PAGE_URL) + "?x"}) {
        SCOPED_TRACE(shown);
        main().url = shown;
        main().navigations.clear();
        EXPECT_EQ(choose("reload"), (Calls{"current_url", "navigate"}));
        EXPECT_EQ(main().navigations, (std::vector<std::string>{std::string(LOAD_AGAIN_URL)}));
    }
    // Back and Forward go through the history as anywhere.
    main().url = std::string(STOPPED_PAGE_URL);
    EXPECT_EQ(choose("back"), (Calls{"go_back"}));
    EXPECT_EQ(choose("forward"), (Calls{"go_forward"}));
}

TEST_F(MenuCommands, ZoomItemsStepTheManagedFactorOnTheHiddenWindow) {
    hide();
    // The web view's own zoom is never read back.
    main().zoom = 1.7;
    // Each row continues from the one before, starting at 1.0. Adding 0.1 to 1.1 in doubles gives
    // 1.2000000000000002, and taking it off again gives 1.1. The comparison is exact, so a
    // different way of stepping could fail here. Had the 1.7 been read, the first result would be
    // near 1.8.
    struct Row {
        const char* id;
        double factor;
    } rows[] = {
        {"zoom-in", 1.1},  {"zoom-in", 1.2000000000000002}, {"zoom-out", 1.1}, {"zoom-reset", 1.0},
        {"zoom-out", 0.9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(choose(row.id), (Calls{"set_zoom"}));
        EXPECT_EQ(app().state<Zoom>().factor, row.factor);
        EXPECT_EQ(main().zoom, row.factor);
    }
    EXPECT_FALSE(main().visible);
}

TEST_F(MenuCommands, HelpItemsOpenTheBrowserOrMailProgramAndLeaveTheWindowAlone) {
    hide();
    EXPECT_TRUE(choose("help-site").empty());
    EXPECT_TRUE(choose("help-mail").empty());
    // A refusing opener is ignored.
    opener().failing = true;
    EXPECT_TRUE(choose("help-site").empty());

    const std::string site_url(site().origin().href());
    EXPECT_TRUE(site_url.ends_with('/')) << site_url;
    // The third entry comes from the refused request: the fake records it before failing, which
    // proves that the choice did reach the opener.
    EXPECT_EQ(opener().opened, (std::vector<std::string>{
                                   site_url, "mailto:" + app().config().support_email, site_url}));
    EXPECT_FALSE(app().config().support_email.empty());
    EXPECT_FALSE(main().visible);
}

TEST_F(MenuCommands, CheckForUpdatesStartsOneCheckAndLeavesTheWindowAlone) {
    // The loop below runs the remaining command items first. A check started by one of them would
    // add a dialog to the counts that follow.
    auto& dialogs = app().service<testing::FakeDialogs>();
    // No other item starts a check.
    for (const auto& submenu : app().menu_bar().submenus)
        for (const auto& item : submenu.items)
            if (const auto* command = std::get_if<shell::CommandItem>(&item);
                command && command->id != "check-updates")
                (void)choose(command->id);

    // Has to follow the loop, because its `go:` items would bring the window back.
    hide();
    const size_t mark = main().calls().size();
    app().handle_menu_selection("check-updates");
    // The check runs on a worker thread and ends with one dialog, whatever its outcome; a
    // second check would show a second one ("Already checking" or its own outcome).
    ASSERT_TRUE(dialogs.wait_for(1));
    // Expected to time out, so a passing run spends these two seconds here.
    EXPECT_FALSE(dialogs.wait_for(2, std::chrono::seconds(2)));
    auto shown = dialogs.snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].dialog.parent, app().window("main"));
    EXPECT_EQ(main().calls().size(), mark);
    EXPECT_FALSE(main().visible);
}

TEST_F(MenuCommands, UnknownIdentifiersDoNothing) {
    // Near misses of real identifiers, with wrong case, a missing colon, a stray blank or extra
    // letters, show that matching is exact. The empty string must be harmless too.
    for (const char* id : {"", "go", "Go:/apps", "go/apps", " go:/apps", "reload ", "Reload",
                           "zoom", "zoom-in-more", "help", "help-site/", "about", "quit"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(choose(id).empty());
    }
    EXPECT_TRUE(opener().opened.empty());
    EXPECT_EQ(app().state<Zoom>().factor, 1.0);
}

// Does without the fixture, whose SetUp fires Ready. Help items make no window call even when
// there is a window, yet here they open nothing either: without a main window the choice is
// dropped before it is acted on.
TEST(MenuCommandsWithoutWindow, EveryItemIsDropped) {
    FakeBackend backend;
    // Must stay in scope to the end, since `backend.app` only points at the application held here.
    auto owner = build_application(backend);
    ASSERT_TRUE(owner);
    FakeApp& app = *backend.app; // the loop never became ready: no main window
    for (const auto& submenu : app.menu_bar().submenus)
        for (const auto& item : submenu.items)
            if (const auto* command = std::get_if<shell::CommandItem>(&item))
                app.handle_menu_selection(command->id);
    EXPECT_TRUE(app.service<FakeOpener>().opened.empty());
    EXPECT_EQ(app.state<Zoom>().factor, 1.0);
    EXPECT_TRUE(app.windows().empty());
}

} // namespace
} // namespace pellwick
