// The navigation, new-window and download callbacks in the real web view: what stays in the
// window, what goes to the user's default applications, what is dropped; window.open never makes
// a second window; downloads land beside, never over, the user's files and are revealed.
#include "environment.h"
#include "harness.h"
#include "shell/gtk/gobject_ptr.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

constexpr const char* APPS_PAGE = R"HTML(<!DOCTYPE html><h1>Apps</h1>
<a id="offsite" href="https://example.com/pricing">offsite</a>
<a id="root" href="/">site root</a>
<a id="mail" href="mailto:support@pellwick.com">mail</a>
<a id="custom" href="weird-scheme://thing">custom</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="data" href="data:text/html,<title>data</title>">data</a>
<a id="javascript" href="javascript:document.title='ran'">javascript</a>
<a id="inapp" href="/alerts?since=1#top">in-app</a>
<a id="blank" href="/web/new" target="_blank">new window</a>
<a id="report" href="/apps/report.csv">report</a>
<a id="hostile" href="/apps/hostile">hostile</a>)HTML";

void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(APPS_PAGE));
    for (const char* path : {"/alerts", "/web/new", "/apps/opened"})
        site.routes().Get(path, html(std::string("<!DOCTYPE html><title>") + path + "</title>"));
    site.routes().Get("/apps/report.csv", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
        r.set_content("app,rank\npellwick,1\n", "text/csv");
    });
    site.routes().Get("/apps/hostile", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("Content-Disposition", "attachment; filename=\"../../escaped.txt\"");
        r.set_content("hostile", "application/octet-stream");
    });
    site.start();
}

bool at(Program& program, const std::string& url) {
    return program.showing(url);
}

void click(Program& program, const std::string& id) {
    ASSERT_TRUE(program.js("document.getElementById('" + id + "').click(); return true;"));
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Navigation, LinksStayGoToTheDefaultApplicationOrAreDropped) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));
        for (const char* id : {"offsite", "root", "mail", "custom", "file", "data", "javascript"})
            click(program, id);
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() >= 3; }));

        // The in-app link, clicked last, is the only one that moves the window.
        click(program, "inapp");
        EXPECT_TRUE(at(program, SITE + "/alerts?since=1#top"));
        EXPECT_EQ(desktop.opened(),
                  (std::vector<std::string>{"https://example.com/pricing", SITE + "/",
                                            "mailto:support@pellwick.com"}));
        EXPECT_NE(program.js("return document.title"), "ran");
        for (const auto& request : site.requests())
            EXPECT_NE(request.path, "/") << "the site root was loaded in the window";
    });
}

TEST(Navigation, NewWindowsLoadInTheMainWindowOrTheBrowser) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));

        // A link that targets a new window loads in this one.
        click(program, "blank");
        ASSERT_TRUE(at(program, SITE + "/web/new"));

        // window.open: another site goes to the browser, an in-app page replaces this one.
        EXPECT_EQ(program.js("return window.open('https://example.com/popup')"), nullptr);
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() == 1; }));
        EXPECT_EQ(desktop.opened().front(), "https://example.com/popup");
        EXPECT_EQ(program.js("return window.open('/apps/opened')"), nullptr);
        EXPECT_TRUE(at(program, SITE + "/apps/opened"));

        unsigned windows = 0;
        program.on_main([&] {
            windows = g_list_length(
                gtk_application_get_windows(GTK_APPLICATION(g_application_get_default())));
        });
        EXPECT_EQ(windows, 1u);
    });
}

TEST(Navigation, DownloadsNeverReplaceAFileAndAreRevealed) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    auto downloads = home_dir() / "Downloads";
    std::filesystem::create_directories(downloads);
    { std::ofstream(downloads / "report.csv") << "the user's own file"; }
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));
        click(program, "report");
        ASSERT_TRUE(eventually([&] { return desktop.shown_items().size() == 1; }));
        auto saved = downloads / "report (1).csv";
        gtk::GCharPtr uri(g_filename_to_uri(saved.c_str(), nullptr, nullptr));
        EXPECT_EQ(desktop.shown_items()[0], std::vector<std::string>{uri.get()});
        EXPECT_EQ(read(saved), "app,rank\npellwick,1\n");
        EXPECT_EQ(read(downloads / "report.csv"), "the user's own file");

        // A name with directories in it stays in the download folder.
        click(program, "hostile");
        ASSERT_TRUE(eventually([&] { return desktop.shown_items().size() == 2; }));
        EXPECT_EQ(read(downloads / "escaped.txt"), "hostile");
        EXPECT_FALSE(std::filesystem::exists(home_dir().parent_path() / "escaped.txt"));

        // Neither download left the window on an error page or moved it.
        EXPECT_EQ(program.url(), SITE + "/apps");
    });
}

} // namespace
} // namespace pellwick::itest
