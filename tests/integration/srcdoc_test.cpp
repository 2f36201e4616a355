// about:srcdoc is a frame's inline document: a site page's frames load theirs, while the top page
// that asks to become one stays the site's page.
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
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(program.wait_for(
            "document.getElementById('doc').contentDocument?.getElementById('p')"));
        ASSERT_TRUE(program.js("document.getElementById('draft').value = 'typed'; return true;"));
        ASSERT_TRUE(
            program.js("setTimeout(() => { location.href = 'about:srcdoc'; }); return true;"));
        // The page stays: it never becomes an empty srcdoc document.
        EXPECT_FALSE(eventually([&] { return program.url() != SITE + "/apps"; }, 3s))
            << program.url();
        EXPECT_EQ(program.js("return document.getElementById('draft').value"), "typed");
        // A frame's srcdoc still loads.
        ASSERT_TRUE(
            program.js("const f = document.createElement('iframe'); f.id = 'late';"
                       "f.srcdoc = '<p id=q>late</p>'; document.body.append(f); return true;"));
        EXPECT_TRUE(program.wait_for(
            "document.getElementById('late').contentDocument?.getElementById('q')"));
    });
}

} // namespace
} // namespace pellwick::itest
