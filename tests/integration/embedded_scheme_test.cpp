// The embedded-asset scheme is the program's own: site pages can neither fetch, load, frame nor
// navigate to it, while the start page served from it works.
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

constexpr const char* APPS_PAGE = R"HTML(<!DOCTYPE html><title>Apps</title>
<script>window.outcome = {};</script>
<link id="style" rel="stylesheet" href="app://pellwick/start.css" onload="outcome.style='loaded'" onerror="outcome.style='refused'">
<script src="app://pellwick/start.js" onload="outcome.script='loaded'" onerror="outcome.script='refused'"></script>
<iframe id="frame" src="app://pellwick/index.html"></iframe>)HTML";

TEST(EmbeddedScheme, SitePagesCannotReachIt) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(APPS_PAGE));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(program.wait_for("outcome.style && outcome.script"));
        EXPECT_EQ(program.js("return outcome"),
                  nlohmann::json({{"style", "refused"}, {"script", "refused"}}));
        // The frame holds no document of the scheme (a loaded one would be cross-origin).
        auto frame = program.js("const w = document.getElementById('frame').contentWindow;"
                                "if (!w) return 'nothing';"
                                "try { return w.location.href; } catch (e) { return e.name; }");
        ASSERT_TRUE(frame);
        EXPECT_TRUE(*frame == "nothing" || *frame == "about:blank") << *frame;
        // The start page's style would have turned the page grey.
        EXPECT_EQ(program.js("return getComputedStyle(document.body).backgroundColor"),
                  "rgba(0, 0, 0, 0)");
        EXPECT_EQ(program.js("return await fetch('app://pellwick/index.html')"
                             ".then(() => 'fetched', (e) => e.name)"),
                  "TypeError");

        // A navigation of the page to the start page is dropped: had it loaded, the start page
        // would have probed the site again.
        ASSERT_TRUE(program.js("location.href = 'app://pellwick/index.html';"));
        EXPECT_FALSE(eventually([&] { return program.url().starts_with("app:"); }, 2s));
        size_t probes = 0;
        for (const auto& request : site.requests())
            probes += request.path == "/login";
        EXPECT_EQ(probes, 1u);
    });
}

} // namespace
} // namespace pellwick::itest
