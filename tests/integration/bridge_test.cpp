// The page bridge in the real web view: a site page's set_unread reaches the core (its effect is
// the launcher badge on the session bus), while frames, pages of other origins and pages that try
// to reach a privileged handler directly reach nothing.
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string APPS_URL = "http://localhost:3100/apps";

// The frame's document has an opaque origin (sandboxed without allow-same-origin), so it is
// cross-origin to the site page that holds it. It tries every way in and reports to its parent.
constexpr const char* FRAME_PAGE = R"HTML(<!DOCTYPE html><script>
const call = (count) => new CustomEvent("pellwick-bridge:call",
    { detail: JSON.stringify({ id: 900 + count, command: "set_unread", args: JSON.stringify({ count }) }) });
const report = { api: typeof window.__PELLWICK__, origin: self.origin,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellwick) };
try { window.top.document.dispatchEvent(call(11)); report.top = "reached"; } catch (e) { report.top = e.name; }
document.dispatchEvent(call(12));
parent.postMessage(JSON.stringify(report), "*");
</script>)HTML";

constexpr const char* APPS_PAGE = R"HTML(<!DOCTYPE html><h1>Apps</h1>
<script>
window.frameReport = null;
window.addEventListener("message", (e) => { window.frameReport = JSON.parse(e.data); });
</script>
<iframe sandbox="allow-scripts" src="/apps/frame"></iframe>)HTML";

void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(APPS_PAGE));
    site.routes().Get("/apps/frame", html(FRAME_PAGE));
    site.start();
}

// Calls a command through the page interface: "ok <value>" or "error <is an Error> <message>".
std::string invoke(Program& program, const std::string& command, const std::string& args) {
    auto answer = program.js("return await window.__PELLWICK__.invoke(" +
                             nlohmann::json(command).dump() + ", " + args +
                             ").then((v) => 'ok ' + String(v),"
                             "(e) => 'error ' + (e instanceof Error) + ' ' + e.message);");
    return answer && answer->is_string() ? answer->get<std::string>() : "no answer";
}

std::vector<int64_t> visible_counts(FakeDesktop& desktop) {
    std::vector<int64_t> counts;
    for (const auto& badge : desktop.badges())
        counts.push_back(badge.visible ? badge.count : -1);
    return counts;
}

TEST(Bridge, ASitePageSetsTheBadge) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));
        ASSERT_TRUE(program.wait_for("window.__PELLWICK__ !== undefined"));

        EXPECT_EQ(invoke(program, "set_unread", "{count: 3, latest: null}"), "ok null");
        EXPECT_EQ(invoke(program, "set_unread", "{count: 12000}"), "ok null");
        EXPECT_EQ(invoke(program, "set_unread", "{count: 0}"), "ok null");
        ASSERT_TRUE(eventually([&] { return desktop.badges().size() == 3; }));
        EXPECT_EQ(visible_counts(desktop), (std::vector<int64_t>{3, 9999, -1}));
        EXPECT_EQ(desktop.badges()[0].app_uri, "application://com.pellwick.mac.desktop");

        // A bad argument is the command's error, as a rejected Error; the badge is untouched.
        std::string refused = invoke(program, "set_unread", "{count: -1}");
        EXPECT_TRUE(refused.starts_with("error true ")) << refused;
        EXPECT_GT(refused.size(), std::string("error true ").size());
        EXPECT_TRUE(invoke(program, "no_such_command", "{}").starts_with("error true "));
        EXPECT_EQ(invoke(program, "set_unread", "{count: 1}"), "ok null");
        ASSERT_TRUE(eventually([&] { return desktop.badges().size() == 4; }));
        EXPECT_EQ(visible_counts(desktop), (std::vector<int64_t>{3, 9999, -1, 1}));
    });
}

TEST(Bridge, FramesForgeriesAndOtherOriginsReachNothing) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));

        // A cross-origin frame has no interface, no handler and no way to the top document.
        ASSERT_TRUE(program.wait_for("window.frameReport !== null"));
        EXPECT_EQ(program.js("return window.frameReport"),
                  nlohmann::json({{"api", "undefined"},
                                  {"origin", "null"},
                                  {"handler", "undefined"},
                                  {"top", "SecurityError"}}));

        // The site page itself cannot see the privileged handler, and a call event that is not
        // dispatched on the document itself is not relayed.
        EXPECT_EQ(program.js("return typeof (window.webkit && window.webkit.messageHandlers &&"
                             "window.webkit.messageHandlers.pellwick)"),
                  "undefined");
        ASSERT_TRUE(program.js(
            "document.body.dispatchEvent(new CustomEvent('pellwick-bridge:call', {bubbles: true,"
            "detail: JSON.stringify({id: 1, command: 'set_unread', args: '{\"count\":13}'})}));"));

        // A call that is allowed, so everything dispatched before it has been through the relay.
        EXPECT_EQ(invoke(program, "set_unread", "{count: 5}"), "ok null");
        ASSERT_TRUE(eventually([&] { return !desktop.badges().empty(); }));

        // A page of another origin (about:blank, to which the page sends the window) is not
        // covered by the capability, whatever it claims about itself.
        ASSERT_TRUE(
            program.js("setTimeout(() => { location.href = 'about:blank'; }); return true;"));
        ASSERT_TRUE(program.wait_for("location.href === 'about:blank'"));
        ASSERT_TRUE(program.wait_for("window.__PELLWICK__ !== undefined"));
        std::string refused = invoke(program, "set_unread", "{count: 7}");
        EXPECT_TRUE(refused.starts_with("error true ")) << refused;
        ASSERT_TRUE(program.js(
            "document.dispatchEvent(new CustomEvent('pellwick-bridge:call', {detail:"
            "JSON.stringify({id: 2, command: 'set_unread', args: '{\"count\":8}',"
            "origin: 'http://localhost:3100', href: 'http://localhost:3100/apps'})}));"));
        EXPECT_TRUE(invoke(program, "set_unread", "{count: 9}").starts_with("error true "));

        EXPECT_EQ(visible_counts(desktop), std::vector<int64_t>{5});
    });
}

TEST(Bridge, APageThatBreaksItsOwnGlobalsStillGetsAnswers) {
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));
        ASSERT_TRUE(program.wait_for("window.__PELLWICK__ !== undefined"));
        // The interface is fixed and keeps its own references to what it uses.
        ASSERT_TRUE(program.js("JSON.parse = () => { throw new Error('broken'); };"
                               "JSON.stringify = () => 'broken'; window.CustomEvent = null;"
                               "window.__PELLWICK__ = null; return true;"));
        EXPECT_EQ(invoke(program, "set_unread", "{count: 2}"), "ok null");
    });
}

// The window answers every call, so the page's own capture listener keeps these from the relay.
TEST(Bridge, ACallNoOneAnswersIsRejectedAfterItsTimeLimitAndAnsweredCallsAreNot) {
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));
        ASSERT_TRUE(program.wait_for("window.__PELLWICK__ !== undefined"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(program.js(R"JS(
            window.results = [];
            const hide = (event) => event.stopPropagation();
            const unanswered = (name, count) => {
              window.addEventListener("pellwick-bridge:call", hide, true);
              __PELLWICK__.invoke("set_unread", { count }).then(
                  () => results.push(name + " answered"), (e) => results.push(name + " " + e.message));
              window.removeEventListener("pellwick-bridge:call", hide, true);
            };
            unanswered("first", 1);
            await __PELLWICK__.invoke("set_unread", { count: 2 });
            results.push("second answered");
            await new Promise((resolve) => setTimeout(resolve, 2000));
            unanswered("third", 3);
            await __PELLWICK__.invoke("set_unread", { count: 4 });
            results.push("fourth answered");
            return true;)JS"),
                  true);
        ASSERT_TRUE(program.wait_for("results.length >= 3", 40s));
        const auto first = std::chrono::steady_clock::now() - start;
        EXPECT_GE(first, 29s);
        ASSERT_TRUE(program.wait_for("results.length >= 4", 10s));
        EXPECT_EQ(program.js("return results"),
                  nlohmann::json({"second answered", "fourth answered",
                                  "first set_unread: no answer", "third set_unread: no answer"}));
    });
}

} // namespace
} // namespace pellwick::itest
