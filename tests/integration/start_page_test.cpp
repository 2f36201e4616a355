// The embedded start page in the real window: probing the site, leaving for "/apps", the offline
// state and its retries, its content security policy and its look in both colour schemes; the
// same page standing in for an in-app page that failed to load, and saying so when its way into
// the site leads out of the window.
#include "environment.h"
#include "harness.h"
#include "site/page_bootstrap.h"

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";
const std::string APPS_URL = SITE + "/apps";
const std::string START_URL = "app://pellwick/index.html";
const std::string OFFLINE_SHOWN = "!document.getElementById('offline').hidden";
// What the user sees: the message, and where the keyboard is.
const std::string OFFLINE_VIEW =
    "const main = document.getElementById('offline');"
    "return [main.hidden, main.getBoundingClientRect().height > 0,"
    "document.querySelector('h1').textContent, document.activeElement.textContent];";
const nlohmann::json OFFLINE_VIEWED = {false, true, "You're offline.", "Try again"};

SiteServer& answering_site(SiteServer& site, int probe_status) {
    site.routes().Get("/login", status(probe_status));
    site.routes().Get("/apps", html("<!DOCTYPE html><h1>Apps</h1>"));
    return site;
}

bool near(uint32_t pixel, uint32_t expected) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((pixel >> shift) & 0xff) - int((expected >> shift) & 0xff)) > 2)
            return false;
    return true;
}

TEST(StartPage, OpensAppsAndLeavesNothingToGoBackTo) {
    SiteServer site;
    answering_site(site, 200).start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));

        // The start page replaced itself: history holds only the site's page.
        EXPECT_EQ(program.js("return history.length"), 1);
        bool can_go_back = true;
        program.on_main(
            [&] { can_go_back = webkit_web_view_can_go_back(program.window()->web_view()); });
        EXPECT_FALSE(can_go_back);
        EXPECT_EQ(program.js("window.marker = 1; history.back();"
                             "await new Promise((r) => setTimeout(r, 500));"
                             "return [location.href, window.marker];"),
                  nlohmann::json({APPS_URL, 1}));

        // What the bootstrap gives a site page.
        EXPECT_EQ(program.js("return [document.documentElement.dataset.desktop,"
                             "typeof window.PELLWICK_ORIGIN]"),
                  nlohmann::json({"mac", "undefined"}));

        // The site sees the program's user agent on the probe and on the navigation.
        std::vector<std::string> paths;
        for (const auto& request : site.requests()) {
            paths.push_back(request.path);
            EXPECT_EQ(request.user_agent, USER_AGENT) << request.path;
        }
        EXPECT_EQ(paths, (std::vector<std::string>{"/login", "/apps"}));
    });
}

TEST(StartPage, AnErrorStatusOfTheProbeStillOpensTheSite) {
    SiteServer site;
    answering_site(site, 500).start();
    Program program;
    program.run([&] { EXPECT_TRUE(program.showing(APPS_URL)); });
    EXPECT_TRUE(site.saw("/login"));
}

TEST(StartPage, OfflineUntilTheNetworkComesBack) {
    SiteServer other(3199);
    other.routes().Get("/probe", status(200));
    other.start();
    Program program;
    program.run([&] {
        // Nothing listens on the site's port.
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        EXPECT_EQ(program.js("return [document.querySelector('h1').textContent,"
                             "document.activeElement.id, document.activeElement.textContent]"),
                  nlohmann::json({"You're offline.", "retry", "Try again"}));
        EXPECT_EQ(
            program.js("return [window.PELLWICK_ORIGIN, document.documentElement.dataset.desktop]"),
            nlohmann::json({"http://localhost:3100", "mac"}));

        // The page's policy admits only the site origins: a fetch elsewhere is never sent.
        EXPECT_EQ(program.js("return await fetch('http://127.0.0.1:3199/probe', {mode: 'no-cors'})"
                             ".then(() => 'sent', (e) => e.name);"),
                  "TypeError");
        EXPECT_FALSE(other.saw("/probe"));

        // The network is back: the "online" event opens the site without a click.
        SiteServer site;
        answering_site(site, 200).start();
        ASSERT_TRUE(program.js("window.dispatchEvent(new Event('online'));"));
        EXPECT_TRUE(program.showing(APPS_URL));
    });
}

TEST(StartPage, LooksRightInTheLightAndDarkSchemes) {
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        auto button =
            program.js("const r = document.getElementById('retry').getBoundingClientRect();"
                       "return [r.left, r.top, r.width, r.height];");
        ASSERT_TRUE(button);
        int x = int((*button)[0].get<double>()) + 12; // inside the pill, left of the label
        int y = int((*button)[1].get<double>() + (*button)[3].get<double>() / 2);
        EXPECT_GE((*button)[2].get<double>(), 200);
        EXPECT_EQ((*button)[3].get<double>(), 48);

        struct Scheme {
            const char* name;
            bool dark;
            uint32_t background, pill;
        };
        for (Scheme scheme : {Scheme{"light", false, 0xf4f4f4, 0x0a0a0a},
                              Scheme{"dark", true, 0x0b0b0b, 0xf5f5f5}}) {
            SCOPED_TRACE(scheme.name);
            program.on_main([&] {
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                             scheme.dark, nullptr);
            });
            ASSERT_TRUE(program.wait_for(std::string("matchMedia('(prefers-color-scheme: dark)')"
                                                     ".matches === ") +
                                         (scheme.dark ? "true" : "false")));
            auto image = program.snapshot(artifact_dir() /
                                          (std::string("start-page-") + scheme.name + ".png"));
            ASSERT_TRUE(image);
            EXPECT_TRUE(near(image->at(5, image->height - 5), scheme.background))
                << std::hex << image->at(5, image->height - 5);
            EXPECT_TRUE(near(image->at(image->width / 2, 30), scheme.background));
            EXPECT_TRUE(near(image->at(x, y), scheme.pill)) << std::hex << image->at(x, y);
        }
    });
}

// A listener that takes connections and never answers them.
class SilentServer {
public:
    explicit SilentServer(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Like the HTTP servers before it, so their closed connections do not hold the port.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_fd, 16), 0);
    }
    ~SilentServer() { close(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

TEST(StartPage, AProbeThatNeverGetsAnAnswerEndsOffline) {
    auto silent = std::make_unique<SilentServer>(3100);
    Program program;
    program.run([&] {
        // The probe's own time limit ends it; nothing else would.
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN, 30s));
        EXPECT_EQ(program.js("return document.activeElement.id"), "retry");
        EXPECT_EQ(program.url(), "app://pellwick/index.html");

        // Try again, from the keyboard, once the site answers.
        silent.reset();
        SiteServer site;
        answering_site(site, 200).start();
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "space"}));
        EXPECT_TRUE(program.showing(APPS_URL));
    });
}

// A site that is there and is not: it reads each request and hangs up without an answer, so every
// probe fails; it counts the probes.
class HangingUpServer {
public:
    explicit HangingUpServer(int port) : m_listener(port) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd ready{m_listener.fd(), POLLIN, 0};
                if (poll(&ready, 1, 100) <= 0)
                    continue;
                int connection = accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                char request[4096];
                ssize_t got = recv(connection, request, sizeof request - 1, 0);
                if (got > 0 && std::string_view(request, size_t(got)).starts_with("GET /login "))
                    ++m_probes;
                close(connection);
            }
        });
    }
    ~HangingUpServer() {
        m_stop = true;
        m_thread.join();
    }
    int probes() const { return m_probes; }

private:
    SilentServer m_listener;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_probes = 0;
    std::thread m_thread;
};

TEST(StartPage, TriesAgainByItselfUntilTheSiteIsBack) {
    auto away = std::make_unique<HangingUpServer>(3100);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        // Away for a while: no click, no "online" event. The page tries again, each time after a
        // longer pause (2, 4, 8 s: probes at 0, 2 and 6 s in the first 13, where a steady 2 s
        // gives seven).
        std::this_thread::sleep_for(13s);
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        EXPECT_GE(away->probes(), 2);
        EXPECT_LE(away->probes(), 5);
        away.reset();
        SiteServer site;
        answering_site(site, 200).start();
        EXPECT_TRUE(program.showing(APPS_URL, 40s));
        EXPECT_EQ(program.js("return history.length"), 1);
    });
}

// A page asked for while the start page is offline (a sign-in link, a menu item) fails to load
// too: the start page stays, and opens that page once the site answers.
TEST(StartPage, APageAskedForWhileOfflineOpensOnceTheSiteIsBack) {
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        ASSERT_TRUE(program.window()->navigate(SITE + "/alerts?since=3"));
        ASSERT_TRUE(eventually([&] { return program.url() == START_URL; }));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        SiteServer site;
        site.routes().Get("/login", status(200));
        site.routes().Get("/alerts", html("<!DOCTYPE html><h1>Alerts</h1>"));
        site.start();
        EXPECT_TRUE(program.showing(SITE + "/alerts?since=3", 40s));
        EXPECT_EQ(program.js("return [history.length, document.querySelector('h1').textContent]"),
                  nlohmann::json({1, "Alerts"}));
    });
}

TEST(StartPage, ASlowSiteIsReachedAtLast) {
    static constexpr auto ANSWER_TIME = 10s; // more than the first probe waits
    SiteServer site;
    for (const char* path : {"/login", "/apps"})
        site.routes().Get(path, [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(ANSWER_TIME);
            response.set_content("<!DOCTYPE html><h1>Apps</h1>", "text/html");
        });
    site.start();
    Program program;
    program.run([&] {
        // The user hears that the site has not answered, and it is reached all the same.
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN, 15s));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        EXPECT_TRUE(program.showing(APPS_URL, 60s));
        EXPECT_EQ(program.js("return document.querySelector('h1').textContent"), "Apps");
    });
}

// What the X server holds of the web area, the window on screen: what the user sees.
std::optional<uint32_t> on_screen_pixel(Program& program, double x_fraction, double y_fraction) {
    std::optional<uint32_t> pixel;
    program.on_main([&] {
        GtkWidget* view = GTK_WIDGET(program.window()->web_view());
        GdkWindow* window = gtk_widget_get_window(view);
        GtkAllocation area;
        gtk_widget_get_allocation(view, &area);
        if (!window || area.width < 4 || area.height < 4)
            return;
        GdkPixbuf* image = gdk_pixbuf_get_from_window(window, area.x + int(area.width * x_fraction),
                                                      area.y + int(area.height * y_fraction), 1, 1);
        if (!image)
            return;
        const guchar* p = gdk_pixbuf_get_pixels(image);
        pixel = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        g_object_unref(image);
    });
    return pixel;
}

// The site's page is asked for at once, beside the probe, and while it is on its way the window
// has the start page's look, never a blank one.
TEST(StartPage, TheSitesPageIsAskedForBesideTheProbeOnTheStartPagesLook) {
    std::mutex mutex;
    std::condition_variable changed;
    bool apps_asked = false, apps_before_probe_answered = false;
    SiteServer site;
    site.routes().Get("/login", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        // Answered once the page is asked for, or after a while: the probe no longer comes first.
        changed.wait_for(lock, 5s, [&] { return apps_asked; });
        apps_before_probe_answered = apps_asked;
        response.status = 200;
    });
    site.routes().Get("/apps", [&](const httplib::Request&, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            apps_asked = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(3s); // the page on its way
        response.set_content("<!DOCTYPE html><h1>Apps</h1>", "text/html");
    });
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return apps_asked;
        }));
        std::this_thread::sleep_for(500ms);
        for (auto [x, y] : {std::pair{0.5, 0.5}, {0.05, 0.95}}) {
            auto pixel = on_screen_pixel(program, x, y);
            ASSERT_TRUE(pixel);
            EXPECT_TRUE(near(*pixel, 0xf4f4f4)) << std::hex << *pixel;
        }
        ASSERT_TRUE(program.showing(APPS_URL));
        EXPECT_EQ(program.js("return [history.length, document.querySelector('h1').textContent]"),
                  nlohmann::json({1, "Apps"}));
        // Once the page shows, pages draw their own background: an unstyled one is white.
        ASSERT_TRUE(program.js("document.body.innerHTML = ''; return true;"));
        EXPECT_TRUE(eventually([&] {
            auto pixel = on_screen_pixel(program, 0.5, 0.5);
            return pixel && near(*pixel, 0xffffff);
        }));
    });
    std::lock_guard lock(mutex);
    EXPECT_TRUE(apps_before_probe_answered);
    std::vector<std::string> paths;
    for (const auto& request : site.requests())
        paths.push_back(request.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/apps", "/login"}));
}

// Escape while the site's page is on its way stops it, and the window says how to try again
// rather than staying empty.
TEST(StartPage, EscapeWhileTheFirstPageIsOnItsWayLeavesTheOfflineMessage) {
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(6s);
        response.set_content("<!DOCTYPE html><h1>Apps</h1>", "text/html");
    });
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] { return site.saw("/login"); }));
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        EXPECT_EQ(program.js("return location.href"), START_URL);
        // It tries again by itself, and the site's page comes.
        EXPECT_TRUE(program.showing(APPS_URL, 40s));
    });
}

constexpr const char* LINKING_APPS_PAGE =
    R"HTML(<!DOCTYPE html><h1>Apps</h1><a id="next" href="/apps/next?tab=2">next</a>)HTML";

void serve_linking_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(LINKING_APPS_PAGE));
    site.routes().Get("/apps/next", html("<!DOCTYPE html><h1>Next</h1>"));
    site.start();
}

TEST(StartPage, AnInAppPageThatFailsToLoadGivesWayToItAndComesBack) {
    auto site = std::make_unique<SiteServer>();
    serve_linking_site(*site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(APPS_URL));
        site.reset();
        ASSERT_TRUE(program.js("document.getElementById('next').click(); return true;"));

        // The program's own offline page, not the engine's error page.
        ASSERT_TRUE(program.showing(START_URL + "?return=%2Fapps%2Fnext%3Ftab%3D2"));
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        auto image = program.snapshot(artifact_dir() / "offline-page.png");
        ASSERT_TRUE(image);

        // The site is back: the page that failed opens, without a click, in place of this one.
        site = std::make_unique<SiteServer>();
        serve_linking_site(*site);
        ASSERT_TRUE(program.showing(SITE + "/apps/next?tab=2", 40s));
        EXPECT_EQ(program.js("return document.querySelector('h1').textContent"), "Next");
        EXPECT_TRUE(site->saw("/apps/next"));
        std::string back;
        program.on_main([&] {
            WebKitBackForwardList* list =
                webkit_web_view_get_back_forward_list(program.window()->web_view());
            WebKitBackForwardListItem* item = webkit_back_forward_list_get_back_item(list);
            back = item ? webkit_back_forward_list_item_get_uri(item) : "";
            back +=
                " " + std::to_string(g_list_length(webkit_back_forward_list_get_back_list(list)));
        });
        EXPECT_EQ(back, APPS_URL + " 1") << "the offline page stays in the history";
    });
}

// Standard error, from construction until `text` is called, into a file.
class CapturedErrors {
public:
    CapturedErrors() : m_path(home_dir() / "stderr.txt") {
        std::fflush(stderr);
        int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedErrors() { text(); }
    std::string text() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
        std::ifstream in(m_path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::filesystem::path m_path;
    int m_saved = -1;
};

TEST(StartPage, AFirstPageSentOutOfTheWindowLeavesTheMessageAndALogLine) {
    const std::string elsewhere = "http://127.0.0.1:3199/elsewhere?token=secret";
    FakeDesktop desktop;
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(elsewhere);
    });
    site.start();
    CapturedErrors errors;
    Program program;
    program.run([&] {
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() == 1; }));
        EXPECT_EQ(desktop.opened(), std::vector<std::string>{elsewhere});
        ASSERT_TRUE(program.wait_for(OFFLINE_SHOWN));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
        EXPECT_EQ(program.js("return location.href"), START_URL);

        // It waits for the user: trying again by itself would only open the browser again.
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(desktop.opened().size(), 1u);
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
        EXPECT_TRUE(eventually([&] { return desktop.opened().size() == 2; }));
        EXPECT_TRUE(program.wait_for(OFFLINE_SHOWN));
        EXPECT_EQ(program.js(OFFLINE_VIEW), OFFLINE_VIEWED);
    });
    const std::string log = errors.text();
    EXPECT_NE(log.find("Pellwick: "), std::string::npos) << log;
    EXPECT_NE(log.find("http://127.0.0.1:3199/elsewhere?..."), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

} // namespace
} // namespace pellwick::itest
