// The navigation, new-window and download callbacks in the real web view: what stays in the
// window, what goes to the user's default applications, what is dropped; window.open never makes
// a second window; downloads land beside, never over, the user's files and are revealed.
#include "environment.h"
#include "harness.h"
#include "shell/app_base.h"
#include "shell/gtk/gobject_ptr.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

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
<a id="hostile" href="/apps/hostile">hostile</a>
<a id="away" href="https://example.com/away" target="_blank">away</a>
<textarea id="draft"></textarea>
<button id="flood" onclick="for (let i = 0; i < 200; ++i) window.open('https://example.com/tab-' + i)">
  flood</button>)HTML";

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
    // A suggested name of the length in the path, in bytes, ".csv" included.
    site.routes().Get(R"(/apps/long/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
        size_t length = std::stoul(q.matches[1]);
        r.set_header("Content-Disposition",
                     "attachment; filename=\"" + std::string(length - 4, 'n') + ".csv\"");
        r.set_content("long " + std::to_string(length), "text/csv");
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
        // Each handed out without waiting: their handlers write in whatever order they run.
        std::vector<std::string> opened = desktop.opened();
        std::ranges::sort(opened);
        EXPECT_EQ(opened, (std::vector<std::string>{SITE + "/", "https://example.com/pricing",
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
        // One that only moves within the page commits nothing, and leaves the page's own
        // navigations free.
        EXPECT_EQ(program.js("return window.open('/apps/opened#part')"), nullptr);
        EXPECT_TRUE(at(program, SITE + "/apps/opened#part"));
        ASSERT_TRUE(program.js("location.assign('/apps'); return true;"));
        EXPECT_TRUE(at(program, SITE + "/apps"));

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

TEST(Navigation, ABlankPopUpLeavesThePageAsItIs) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));
        ASSERT_TRUE(program.js("document.getElementById('draft').value = 'half a sentence';"
                               "return true;"));
        // Pages open a blank window to write into it; there is no such window to write into.
        for (const char* call : {"window.open('about:blank')", "window.open('')", "window.open()"})
            EXPECT_EQ(program.js(std::string("return ") + call), nullptr) << call;
        // An in-app page opened afterwards does load, so the blank ones had their turn.
        EXPECT_EQ(program.js("window.open('/alerts'); return document.getElementById('draft')"
                             ".value"),
                  "half a sentence");
        EXPECT_TRUE(at(program, SITE + "/alerts"));
        EXPECT_TRUE(desktop.opened().empty());
    });
}

TEST(Navigation, OneClickOpensAFewTabsNotHundreds) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));
        // One click whose handler calls window.open two hundred times. The budget gives three at
        // once and one more each second, so a slow machine that takes longer than a second over
        // the two hundred requests may see one more per second of it, never many.
        const auto clicked = std::chrono::steady_clock::now();
        click(program, "flood");
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() >= 3; }));
        // The menu's own items are the user's, not the page's: they open all the same.
        program.on_main([&] {
            auto& app = dynamic_cast<shell::AppBase&>(program.app());
            app.handle_menu_selection("help-site");
            app.handle_menu_selection("help-mail");
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - clicked)
                                 .count();
        std::vector<std::string> opened = desktop.opened();
        std::vector<std::string> tabs, others;
        for (const auto& url : opened)
            (url.starts_with("https://example.com/tab-") ? tabs : others).push_back(url);
        ASSERT_GE(tabs.size(), 3u);
        EXPECT_LE(tabs.size(), 3u + size_t(seconds))
            << tabs.size() << " tabs in " << seconds << " s";
        // The first three, and below the menu's two, in whatever order their handlers (launched
        // without waiting) happened to write them.
        std::vector<std::string> first(tabs.begin(), tabs.begin() + 3);
        std::ranges::sort(first);
        EXPECT_EQ(first, (std::vector<std::string>{"https://example.com/tab-0",
                                                   "https://example.com/tab-1",
                                                   "https://example.com/tab-2"}));
        std::ranges::sort(others);
        EXPECT_EQ(others, (std::vector<std::string>{SITE + "/", "mailto:support@pellwick.com"}));

        // After the pause a new-window link and a mail link open again.
        const size_t before = desktop.opened().size();
        click(program, "away");
        click(program, "mail");
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() == before + 2; }));
        std::vector<std::string> all = desktop.opened();
        std::vector<std::string> again(all.begin() + long(before), all.end());
        std::ranges::sort(again);
        EXPECT_EQ(again, (std::vector<std::string>{"https://example.com/away",
                                                   "mailto:support@pellwick.com"}));
        EXPECT_EQ(program.url(), SITE + "/apps");
    });
}

TEST(Navigation, DownloadsWithLongNamesAreShortenedAndRevealed) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    auto downloads = home_dir() / "Downloads";
    Program program;
    program.run([&] {
        ASSERT_TRUE(at(program, SITE + "/apps"));
        size_t revealed = 0;
        // 244 bytes always fitted; up to 255 WebKit's partial file did not; longer fell back.
        for (size_t length : {244u, 245u, 250u, 255u, 300u}) {
            ASSERT_TRUE(program.js("location.href = '/apps/long/" + std::to_string(length) +
                                   "'; return true;"));
            ASSERT_TRUE(eventually([&] { return desktop.shown_items().size() == revealed + 1; }))
                << length << " bytes: no file revealed";
            ++revealed;
            gtk::GCharPtr path(
                g_filename_from_uri(desktop.shown_items().back().at(0).c_str(), nullptr, nullptr));
            ASSERT_TRUE(path);
            std::filesystem::path saved(path.get());
            EXPECT_EQ(saved.parent_path(), downloads);
            EXPECT_TRUE(saved.filename().string().ends_with(".csv")) << saved;
            EXPECT_EQ(read(saved), "long " + std::to_string(length));
        }
        // Two names cut to the same one still get a file each.
        auto names = std::distance(std::filesystem::directory_iterator(downloads),
                                   std::filesystem::directory_iterator());
        EXPECT_EQ(names, 5);
        EXPECT_EQ(program.url(), SITE + "/apps");
    });
}

} // namespace
} // namespace pellwick::itest
