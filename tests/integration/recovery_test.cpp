// Bad days in the real window: a web process killed under the page, a failed load, a site that
// never answers. The page comes back by itself, from the program's own "page stopped" page, and
// through Reload, Back and Forward; a load that hangs shows its progress and Escape stops it.
#include "environment.h"
#include "harness.h"

#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";
const std::string STOPPED_PAGE = "app://pellwick/stopped.html";

// The web processes this test process started, however deep (the sandbox runs them under
// bubblewrap), found through /proc by the name WebKit gives them.
std::set<pid_t> web_processes() {
    std::map<pid_t, pid_t> parents;
    std::set<pid_t> web;
    DIR* proc = opendir("/proc");
    if (!proc)
        return {};
    while (dirent* entry = readdir(proc)) {
        pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
        if (state != 'Z' && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProc"))
            web.insert(pid);
    }
    closedir(proc);
    std::set<pid_t> ours;
    for (pid_t pid : web)
        for (pid_t up = parents[pid]; up > 1; up = parents[up])
            if (up == getpid()) {
                ours.insert(pid);
                break;
            }
    return ours;
}

// Kills every web process of the program as `kill -9` does; returns those it killed.
std::set<pid_t> kill_web_processes() {
    std::set<pid_t> killed = web_processes();
    for (pid_t pid : killed)
        ::kill(pid, SIGKILL);
    return killed;
}

bool loading(Program& program) {
    bool loading = true;
    program.on_main([&] { loading = webkit_web_view_is_loading(program.window()->web_view()); });
    return loading;
}

bool key(const std::string& keys) {
    return xdotool({"key", "--clearmodifiers", keys});
}

size_t requests_for(SiteServer& site, std::string_view path) {
    size_t count = 0;
    for (auto& request : site.requests())
        count += request.path == path;
    return count;
}

// Clicks the element with a real pointer, where the user sees it.
void click(Program& program, const std::string& selector) {
    auto box = program.js("const r = document.querySelector(" + nlohmann::json(selector).dump() +
                          ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + "
                          "r.height / 2, r.width, r.height];");
    ASSERT_TRUE(box && box->is_array()) << selector;
    ASSERT_GT((*box)[2].get<double>(), 0) << selector << " is not drawn";
    auto [x, y] = on_screen(program, int((*box)[0].get<double>()), int((*box)[1].get<double>()));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
}

const std::string PAGE = "<!DOCTYPE html><title>page</title><h1>A page of the site</h1>"
                         "<a id='next' href='/research'>Keywords</a>";
// Whether the document is the site's page (not an error page in its place).
const std::string SITE_PAGE = "document.readyState === 'complete' && "
                              "document.querySelector('h1')?.textContent === 'A page of the site'";

// The document shown is a new one: marks set in the page before are gone.
void mark_document(Program& program) {
    ASSERT_TRUE(program.js("window.before = true; return true;"));
}
bool new_document(Program& program) {
    return program.wait_for("window.before === undefined && " + SITE_PAGE);
}

void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(PAGE));
    site.routes().Get("/research", html(PAGE));
    site.start();
}

// The killed page, and then the page of our own: the program's own words and its button drawn.
void expect_stopped_page(Program& program) {
    ASSERT_TRUE(program.showing(STOPPED_PAGE)) << program.url();
    EXPECT_TRUE(
        program.wait_for("document.querySelector('h1').textContent === 'The page stopped.'"));
    auto image = program.snapshot(artifact_dir() / "stopped.png");
    ASSERT_TRUE(image);
    auto button = program.js("const r = document.getElementById('again').getBoundingClientRect();"
                             "return [r.x + 10, r.y + r.height / 2, r.width];");
    ASSERT_TRUE(button && button->is_array());
    EXPECT_GT((*button)[2].get<double>(), 0);
    // The button's fill differs from the page around it.
    EXPECT_NE(image->at(int((*button)[0].get<double>()), int((*button)[1].get<double>())),
              image->at(5, image->height - 5));
    EXPECT_EQ(program.js("return document.getElementById('again').textContent"), "Load it again");
}

TEST(Recovery, AKilledPageReloadsByItselfAndThenShowsThePageOfOurOwnWhoseButtonLoadsItAgain) {
    start_window_manager();
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        mark_document(program);
        auto first = kill_web_processes();
        ASSERT_FALSE(first.empty());

        // Reloaded once by itself, in a new process.
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(new_document(program));
        auto second = web_processes();
        EXPECT_FALSE(second.empty());
        for (pid_t pid : first)
            EXPECT_FALSE(second.contains(pid));

        // Again at once: not reloaded again; the page of our own says so.
        mark_document(program);
        ASSERT_FALSE(kill_web_processes().empty());
        expect_stopped_page(program);

        // Its button loads the page that stopped.
        click(program, "#again");
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_TRUE(new_document(program));
    });
}

TEST(Recovery, ReloadBackAndForwardWorkOnThePageOfOurOwnAndOnAnErrorPage) {
    start_window_manager();
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        click(program, "#next");
        ASSERT_TRUE(program.showing(SITE + "/research"));
        mark_document(program);

        ASSERT_FALSE(kill_web_processes().empty());
        ASSERT_TRUE(new_document(program));
        ASSERT_FALSE(kill_web_processes().empty());
        expect_stopped_page(program);

        // Reload on it loads the page that stopped, and Back then leaves that page.
        ASSERT_TRUE(key("ctrl+r"));
        EXPECT_TRUE(program.showing(SITE + "/research"));
        EXPECT_TRUE(new_document(program));
        ASSERT_TRUE(key("ctrl+bracketleft"));
        EXPECT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(key("ctrl+bracketright"));
        EXPECT_TRUE(program.showing(SITE + "/research"));

        // A load that failed: the site is down, then back.
        site.stop();
        ASSERT_TRUE(program.js("location.assign('/apps?down'); return true;"));
        ASSERT_TRUE(
            eventually([&] { return program.url() != SITE + "/research" && !loading(program); }));
        site.start();
        size_t asked = requests_for(site, "/apps");
        ASSERT_TRUE(key("ctrl+r"));
        EXPECT_TRUE(program.wait_for("location.href === '" + SITE + "/apps?down' && " + SITE_PAGE))
            << program.url();
        EXPECT_GT(requests_for(site, "/apps"), asked);
        ASSERT_TRUE(key("ctrl+bracketleft"));
        EXPECT_TRUE(program.showing(SITE + "/research")) << program.url();
    });
}

// What the user sees along the top of the web area, read from the screen.
std::vector<uint32_t> top_of_web_area(Program& program) {
    std::vector<uint32_t> pixels;
    program.on_main([&] {
        GtkWidget* view = GTK_WIDGET(program.window()->web_view());
        GdkWindow* window = gtk_widget_get_window(view);
        GtkAllocation area;
        gtk_widget_get_allocation(view, &area);
        gint x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        if (!gtk_widget_get_has_window(view)) {
            x += area.x;
            y += area.y;
        }
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, area.width, 2);
        if (!shot)
            return;
        const guchar* data = gdk_pixbuf_read_pixels(shot);
        int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < area.width; column += 8) {
                const guchar* p = data + row * stride + column * channels;
                pixels.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
            }
        g_object_unref(shot);
    });
    return pixels;
}

TEST(Recovery, AHangingLoadShowsItsProgressAndEscapeStopsItOnly) {
    start_window_manager();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> asked = false;
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(PAGE + "<script>addEventListener('keydown', (e) => "
                                           "{ if (e.key === 'Escape') window.escapes = "
                                           "(window.escapes || 0) + 1; });</script>"));
    // Never answers (until the test ends).
    site.routes().Get("/research", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        std::unique_lock lock(mutex);
        released.wait_for(lock, 90s, [&] { return release; });
        response.set_content(PAGE, "text/html");
    });
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return program.window()->is_focused().value_or(false); }));
        mark_document(program);
        auto before = top_of_web_area(program);
        ASSERT_FALSE(before.empty());

        // Escape with nothing loading reaches the page, as it always has.
        ASSERT_TRUE(key("Escape"));
        EXPECT_TRUE(program.wait_for("window.escapes === 1"));

        click(program, "#next");
        ASSERT_TRUE(eventually([&] { return asked.load(); }));
        // After a moment the top of the web area shows that a load is under way.
        EXPECT_TRUE(eventually([&] { return top_of_web_area(program) != before; }, 5s));
        EXPECT_EQ(program.js("return window.before"), true); // the old page, still shown

        // Escape stops it: the bar goes, the old page stays and has not seen the key.
        ASSERT_TRUE(key("Escape"));
        EXPECT_TRUE(eventually([&] { return top_of_web_area(program) == before; }, 5s));
        EXPECT_FALSE(loading(program));
        EXPECT_EQ(program.url(), SITE + "/apps");
        EXPECT_EQ(program.js("return [window.before, window.escapes]"), nlohmann::json({true, 1}));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(program.url(), SITE + "/apps");

        // And once more it reaches the page.
        ASSERT_TRUE(key("Escape"));
        EXPECT_TRUE(program.wait_for("window.escapes === 2"));
    });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}

} // namespace
} // namespace pellwick::itest
