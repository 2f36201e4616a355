// The program against the development site: the real devsite binary on the development origin
// (port 3100 of the test's private network), the program built by its own start-up on the GTK
// backend, a private display and session bus. What the site saw is read from its request log;
// what the page shows, from the page.
#include "devsite/harness.h"
#include "integration/environment.h"
#include "integration/harness.h"
#include "menu/commands.h"
#include "site/page_bootstrap.h"

#include <gtest/gtest.h>

namespace pellwick {
namespace {

using harness::LogEntry;
using itest::eventually;
using namespace std::chrono_literals;

const std::string SITE = "http://localhost:3100";

bool is_page(const LogEntry& e, std::string_view path, std::string_view text) {
    return e.kind == LogEntry::Kind::Page && e.path == path && e.text == text;
}

// A request for a page, not for what pages load or send.
bool is_page_request(const LogEntry& e) {
    return e.kind == LogEntry::Kind::Request && e.method == "GET" &&
           !e.target.starts_with("/static/") && !e.target.starts_with("/api/") &&
           !e.target.starts_with("/dev/");
}

class ProgramOnDevSite : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = harness::DevSite::start(DEVSITE_PATH, 3100);
        ASSERT_TRUE(started) << started.error();
        site = std::move(*started);
    }

    // The page line `text` for `path`, from log index `from` on.
    std::optional<std::pair<size_t, LogEntry>> page_line(std::string_view path,
                                                         std::string_view text, size_t from = 0) {
        return site->wait_for([&](const LogEntry& e) { return is_page(e, path, text); }, 30s, from);
    }

    // Text of the first element matching `selector` in the page.
    std::string text_of(itest::Program& program, const std::string& selector) {
        auto value =
            program.js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                       "); return e ? e.textContent : null;");
        return value && value->is_string() ? value->get<std::string>() : "";
    }

    std::unique_ptr<harness::DevSite> site;
};

TEST_F(ProgramOnDevSite, StartPageOpensTheSiteAndThePageReportsThroughTheBridge) {
    itest::Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto loaded = page_line("/apps", "loaded");
        ASSERT_TRUE(loaded);
        // The page's first report of its unread count went through the bridge and was accepted.
        ASSERT_TRUE(page_line("/apps", "load: set_unread: ok"));
        EXPECT_EQ(text_of(program, "#bridge-status"), "set_unread: ok");

        // The start page probed "/login" and only then replaced itself with "/apps", once; every
        // request carried the program's user agent.
        auto entries = site->entries();
        std::vector<std::string> pages;
        for (const auto& e : entries) {
            if (e.kind != LogEntry::Kind::Request)
                continue;
            EXPECT_EQ(e.user_agent, USER_AGENT) << e.line;
            if (is_page_request(e))
                pages.push_back(e.target);
        }
        EXPECT_EQ(pages, (std::vector<std::string>{"/login", "/apps"}));
        EXPECT_EQ(program.js("return history.length;"), 1);
    });
}

TEST_F(ProgramOnDevSite, AddAlertReachesSetUnreadAndTheDesktop) {
    itest::FakeDesktop desktop;
    itest::Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto baseline = page_line("/apps", "load: set_unread: ok");
        ASSERT_TRUE(baseline);

        ASSERT_TRUE(program.js("document.getElementById('add-alert').click(); return true;"));
        ASSERT_TRUE(page_line("/apps", "add alert #1: set_unread: ok", baseline->first));
        EXPECT_EQ(text_of(program, "#bridge-status"), "set_unread: ok");
        EXPECT_EQ(text_of(program, "#unread-count"), "1");
        ASSERT_TRUE(eventually([&] {
            auto badges = desktop.badges();
            return !badges.empty() && badges.back().count == 1 && badges.back().visible;
        }));

        // With the window away, the next alert is announced with the site's own texts; the body's
        // line break does not reach the notification.
        ASSERT_TRUE(program.window()->hide());
        ASSERT_TRUE(program.js("document.getElementById('add-alert').click(); return true;"));
        ASSERT_TRUE(page_line("/apps", "add alert #2: set_unread: ok", baseline->first));
        ASSERT_TRUE(eventually([&] { return !desktop.notifications().empty(); }));
        auto posted = desktop.notifications();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].title, "New competitor #2");
        EXPECT_EQ(posted[0].body, "FitTrack Pro now ranks for 3 of your keywords.");

        // Marking them read clears the badge.
        ASSERT_TRUE(program.js("document.getElementById('mark-read').click(); return true;"));
        ASSERT_TRUE(page_line("/apps", "mark read: set_unread: ok", baseline->first));
        EXPECT_TRUE(eventually([&] {
            auto badges = desktop.badges();
            return !badges.empty() && !badges.back().visible;
        }));
    });
}

// With a real notification daemon (dunst): the user clicks the alert's notification, and the
// window comes forward on the site's alerts.
TEST_F(ProgramOnDevSite, AClickOnAnAlertInTheDesktopsNotificationsOpensTheAlerts) {
    const int dunst = itest::start_helper({"dunst"});
    auto dunstctl = [](const std::string& arguments) {
        std::string output;
        gchar* out = nullptr;
        gint status = -1;
        if (g_spawn_command_line_sync(("dunstctl " + arguments).c_str(), &out, nullptr, &status,
                                      nullptr) &&
            g_spawn_check_wait_status(status, nullptr) && out)
            output = out;
        g_free(out);
        return output;
    };
    ASSERT_TRUE(eventually([&] { return !dunstctl("is-paused").empty(); }));
    itest::Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto baseline = page_line("/apps", "load: set_unread: ok");
        ASSERT_TRUE(baseline);
        ASSERT_TRUE(program.window()->hide());
        ASSERT_TRUE(program.js("document.getElementById('add-alert').click(); return true;"));
        ASSERT_TRUE(page_line("/apps", "add alert #1: set_unread: ok", baseline->first));
        ASSERT_TRUE(eventually([&] { return dunstctl("count displayed").starts_with("1"); }));

        size_t mark = site->size();
        (void)dunstctl("action 0"); // the click's action, as the daemon's own click does
        EXPECT_TRUE(eventually([&] { return program.window()->is_visible().value_or(false); }));
        EXPECT_TRUE(page_line("/alerts", "navigated in page to /alerts", mark)) << program.url();
        EXPECT_EQ(program.js("return location.pathname;"), "/alerts");
    });
    itest::stop_helper(dunst);
}

TEST_F(ProgramOnDevSite, GoMenuCommandsNavigateInsideTheSitePage) {
    itest::Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto loaded = page_line("/apps", "loaded");
        ASSERT_TRUE(loaded);
        const std::string page_id = loaded->second.page_id;

        struct Case {
            std::string path;
            std::string heading;
        };
        const Case in_page[] = {
            {"/research", "Keyword research"},
            // Back where the page started: still no request.
            {"/apps", "Apps"},
        };
        size_t mark = site->size();
        for (const auto& c : in_page) {
            size_t from = site->size();
            program.on_main([&] { handle_menu_event(program.app(), "go:" + c.path); });
            auto moved = page_line(c.path, "navigated in page to " + c.path, from);
            ASSERT_TRUE(moved) << c.path;
            // The same document drew it: the page handled the event and cancelled the load.
            EXPECT_EQ(moved->second.page_id, page_id) << c.path;
            EXPECT_EQ(program.js("return location.pathname;"), c.path);
            EXPECT_EQ(text_of(program, "#content h1"), c.heading);
        }

        // A path the page does not draw itself is left to the load the event asks for; its
        // request is also the first page request since the commands above.
        program.on_main([&] { handle_menu_event(program.app(), "go:/login"); });
        auto login = page_line("/login", "loaded", mark);
        ASSERT_TRUE(login);
        EXPECT_NE(login->second.page_id, page_id);
        ASSERT_TRUE(program.showing(SITE + "/login"));

        // The page requests since the commands: only the page that was left to load.
        auto entries = site->entries();
        std::vector<std::string> pages;
        for (size_t i = mark; i <= login->first; ++i)
            if (is_page_request(entries[i]))
                pages.push_back(entries[i].target);
        EXPECT_EQ(pages, std::vector<std::string>{"/login"});
    });
}

} // namespace
} // namespace pellwick
