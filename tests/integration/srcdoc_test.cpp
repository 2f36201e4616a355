// about:srcdoc is a frame's inline document: a site page's frames load theirs, while a top page
// that makes itself one (WebKit builds it without a request, so nothing can stop it beforehand) is
// taken back to the page it was, and its srcdoc frames keep loading.
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

TEST(Srcdoc, ATopLevelNavigationToSrcdocIsRefusedWhileFramesKeepTheirs) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"
                                    "<textarea id='draft'></textarea>"
                                    "<iframe id='doc' srcdoc='<p id=p>inline</p>'></iframe>"));
    site.start();
    struct Case {
        const char* how;
        const char* script;
        bool keeps_the_draft; // a replaced page has no history entry to go back to: reloaded
    };
    const Case cases[] = {
        {"assigned", "location.href = 'about:srcdoc'", true},
        {"from a frame",
         "document.getElementById('doc').contentWindow.top.location = "
         "'about:srcdoc'",
         true},
        {"replaced", "location.replace('about:srcdoc')", false},
    };
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.how);
            ASSERT_TRUE(program.wait_for(
                "document.getElementById('doc')?.contentDocument?.getElementById('p')"));
            ASSERT_TRUE(
                program.js("document.getElementById('draft').value = 'typed'; return true;"));
            ASSERT_TRUE(
                program.js(std::string("setTimeout(() => { ") + c.script + "; }); return true;"));
            // Back on the site's page, which stays: never an empty srcdoc document.
            EXPECT_TRUE(eventually([&] {
                return program.url() == SITE + "/apps" &&
                       program.js("return document.getElementById('draft') !== null") ==
                           nlohmann::json(true);
            })) << program.url();
            EXPECT_FALSE(eventually([&] { return program.url() != SITE + "/apps"; }, 1s))
                << program.url();
            if (c.keeps_the_draft) {
                EXPECT_EQ(program.js("return document.getElementById('draft').value"), "typed");
            }
            // The page's srcdoc frames still load, a new one too.
            ASSERT_TRUE(
                program.js("const f = document.createElement('iframe'); f.id = 'late';"
                           "f.srcdoc = '<p id=q>late</p>'; document.body.append(f); return true;"));
            EXPECT_TRUE(program.wait_for(
                "document.getElementById('late').contentDocument?.getElementById('q')"));
            ASSERT_TRUE(program.js("document.getElementById('late').remove(); return true;"));
        }
    });
}

} // namespace
} // namespace pellwick::itest
