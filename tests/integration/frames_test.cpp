// Frames of a site page: another site's frames load in place, whatever they navigate to, and never
// hand anything to the user's other programs; a frame's link aimed at the top goes to the browser
// as the top page's own link would.
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";
const std::string EMBEDS = "http://127.0.0.1:3101";    // another origin
const std::string ELSEWHERE = "http://localhost:3102"; // and a third

constexpr const char* APPS_PAGE = R"HTML(<!DOCTYPE html><title>Apps</title>
<textarea id="draft"></textarea>
<iframe id="embed" src="http://127.0.0.1:3101/embed"></iframe>
<iframe id="hop" src="http://127.0.0.1:3101/hop"></iframe>
<iframe id="mail" src="mailto:support@pellwick.com"></iframe>
<iframe id="doc" srcdoc="<p id=p>inline</p>"></iframe>
<iframe id="data" src="data:text/html,<p>data</p>"></iframe>
<iframe id="outer" src="http://127.0.0.1:3101/outer" style="width:400px;height:200px"></iframe>
<a id="out" href="/apps/out">out</a>
)HTML";

// Where a point of the web view (in its own coordinates) is on the screen.

TEST(Frames, AnotherSitesFramesLoadInPlaceAndOpenNothing) {
    FakeDesktop desktop;
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(APPS_PAGE));
    site.routes().Get("/apps/out", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect(ELSEWHERE + "/redirected");
    });
    site.start();
    SiteServer embeds(3101);
    embeds.routes().Get("/embed", html("<!DOCTYPE html><title>embed</title>"));
    // A frame that moves itself on to yet another origin, as payment and sign-in widgets do.
    embeds.routes().Get("/hop", html("<!DOCTYPE html><script>location.href = '" + ELSEWHERE +
                                     "/landed';</script>"));
    embeds.routes().Get("/outer", html("<!DOCTYPE html><body style='margin:0'>"
                                       "<a target='_top' href='" +
                                       ELSEWHERE +
                                       "/elsewhere' style='display:block;width:100vw;"
                                       "height:100vh'>to the top</a>"));
    embeds.start();
    SiteServer elsewhere(3102);
    elsewhere.routes().Get("/landed", html("<!DOCTYPE html><title>landed</title>"));
    elsewhere.routes().Get("/elsewhere", html("<!DOCTYPE html><title>elsewhere</title>"));
    elsewhere.start();

    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(program.js("document.getElementById('draft').value = 'typed'; return true;"));
        // The web frames loaded, the one that moved on too.
        EXPECT_TRUE(eventually([&] {
            return embeds.saw("/embed") && embeds.saw("/hop") && embeds.saw("/outer") &&
                   elsewhere.saw("/landed");
        }));
        EXPECT_TRUE(program.wait_for(
            "document.getElementById('doc').contentDocument?.getElementById('p')"));
        // Nothing went to the browser or the mail program, and the page is as it was.
        EXPECT_FALSE(eventually([&] { return !desktop.opened().empty(); }, 2s))
            << desktop.opened().front();
        EXPECT_EQ(program.url(), SITE + "/apps");
        EXPECT_EQ(program.js("return document.getElementById('draft').value"), "typed");

        // A click on a frame's link aimed at the top page: the browser, as for the page's own.
        auto centre = program.js("const r = document.getElementById('outer')"
                                 ".getBoundingClientRect(); return [r.x + 20, r.y + 20];");
        ASSERT_TRUE(centre && centre->is_array());
        auto [x, y] = on_screen(program, int((*centre)[0]), int((*centre)[1]));
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
        EXPECT_TRUE(eventually([&] { return !desktop.opened().empty(); }));
        EXPECT_EQ(desktop.opened(), std::vector<std::string>{ELSEWHERE + "/elsewhere"});
        EXPECT_FALSE(elsewhere.saw("/elsewhere")) << "the window sent the request itself";
        EXPECT_EQ(program.url(), SITE + "/apps");
        EXPECT_EQ(program.js("return document.getElementById('draft').value"), "typed");

        // The top page's own navigations keep the top-level rules: a site link redirected to
        // another site goes to the browser; a data URL is dropped.
        ASSERT_TRUE(program.js("document.getElementById('out').click(); return true;"));
        EXPECT_TRUE(eventually([&] { return desktop.opened().size() == 2; }));
        EXPECT_EQ(desktop.opened().back(), ELSEWHERE + "/redirected");
        ASSERT_TRUE(program.js("setTimeout(() => { location.href = 'data:text/html,<p>x'; });"
                               "return true;"));
        // While the refused load fails the view may name the URL it was rewritten to; the page
        // never becomes the data URL and is the site's page again once the load has failed.
        EXPECT_FALSE(eventually([&] { return program.url().starts_with("data:"); }, 2s))
            << program.url();
        EXPECT_TRUE(eventually([&] { return program.url() == SITE + "/apps"; })) << program.url();
        EXPECT_FALSE(elsewhere.saw("/redirected"));
        EXPECT_EQ(program.js("return document.getElementById('draft').value"), "typed");
        EXPECT_EQ(desktop.opened().size(), 2u);
    });
}

} // namespace
} // namespace pellwick::itest
