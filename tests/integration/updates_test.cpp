// "Check for Updates…" in the real program, chosen with real clicks: the check goes over HTTPS to
// a local update server on the configured endpoint (a certificate made here, trusted through the
// update client's test-only option), and the answer is a message dialog on the main window.
#include "../updates/https_server.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "updates/update_service.h"
#include "url/url.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

struct ShownDialog {
    std::string title, text, secondary;
    bool attached_to_main = false;
};

// The mapped message dialogs.
std::vector<ShownDialog> message_dialogs(Program& program) {
    std::vector<ShownDialog> found;
    program.on_main([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t; t = t->next) {
            if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_mapped(GTK_WIDGET(t->data)))
                continue;
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            g_object_get(t->data, "text", &text, "secondary-text", &secondary, nullptr);
            ShownDialog d;
            d.title = gtk_window_get_title(GTK_WINDOW(t->data));
            d.text = text ? text : "";
            d.secondary = secondary ? secondary : "";
            d.attached_to_main =
                gtk_window_get_transient_for(GTK_WINDOW(t->data)) == program.window()->gtk_window();
            g_free(text);
            g_free(secondary);
            found.push_back(std::move(d));
        }
        g_list_free(toplevels);
    });
    return found;
}

bool click_at(std::pair<int, int> point) {
    return xdotool({"mousemove", "--sync", std::to_string(point.first),
                    std::to_string(point.second)}) &&
           xdotool({"click", "1"});
}

// Opens the menu that holds the item labelled `label` and clicks the item, with real clicks.
void choose(Program& program, const std::string& label) {
    GtkWidget* title = nullptr;
    GtkWidget* item = nullptr;
    program.on_main([&] {
        DrawnMenuItem found = find_menu_item(*program.window(), label);
        title = found.title;
        item = found.item;
    });
    ASSERT_TRUE(item) << "no menu item " << label;
    std::optional<std::pair<int, int>> point;
    program.on_main([&] { point = middle_on_screen(title); });
    ASSERT_TRUE(point);
    ASSERT_TRUE(click_at(*point));
    ASSERT_TRUE(eventually([&] {
        program.on_main([&] { point = middle_on_screen(item); });
        return point.has_value();
    }));
    std::this_thread::sleep_for(200ms); // the menu settles where it is drawn
    program.on_main([&] { point = middle_on_screen(item); });
    ASSERT_TRUE(point);
    ASSERT_TRUE(click_at(*point));
}

// The configured endpoint's port and path (the dev profile's is on localhost).
std::optional<std::pair<int, std::string>> endpoint() {
    auto url = url::Url::parse(build_settings::UPDATE_ENDPOINT);
    if (!url || url->host() != "localhost" || !url->port())
        return std::nullopt;
    return std::pair{int(*url->port()), std::string(url->path())};
}

// Checks from the menu and waits for the one message dialog it brings; saves a screenshot.
std::optional<ShownDialog> check_from_menu(Program& program, const std::string& screenshot) {
    EXPECT_TRUE(program.showing(SITE + "/apps"));
    choose(program, "Check for Updates\u2026");
    std::vector<ShownDialog> shown;
    if (!eventually([&] { return !(shown = message_dialogs(program)).empty(); }, 60s))
        return std::nullopt;
    EXPECT_EQ(shown.size(), 1u);
    std::this_thread::sleep_for(500ms); // let it paint
    std::string command =
        "import -window root '" + (artifact_dir() / screenshot).string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Dismissed with a real key press, as a user would.
    EXPECT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
    EXPECT_TRUE(eventually([&] { return message_dialogs(program).empty(); }));
    return shown[0];
}

class CheckForUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!endpoint())
            GTEST_SKIP() << "the update endpoint is not on localhost in this build";
        start_window_manager();
        site.routes().Get("/login", status(200));
        site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title><h1>Apps</h1>"));
        site.start();
        ca = testing::make_test_ca(home_dir() / "update-tls");
    }
    SiteServer site;
    testing::TestCa ca;
};

TEST_F(CheckForUpdates, AServerThatOffersNothing) {
    auto [port, path] = *endpoint();
    httplib::SSLServer server(ca.cert.c_str(), ca.key.c_str());
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen; // user agent, accept
    server.Get(path, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.get_header_value("User-Agent"), req.get_header_value("Accept"));
        res.set_content(R"({"version":"0.2.0","pub_date":"2026-12-01T00:00:00Z",)"
                        R"("url":"https://localhost/p.tar.gz","signature":"c2ln"})",
                        "application/json");
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });

    Program program;
    program.app().service<updates::UpdateService>().override_http_for_testing(
        {.extra_ca_file = ca.ca_cert});
    program.run([&] {
        auto dialog = check_from_menu(program, "update-up-to-date.png");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "You\u2019re up to date");
        EXPECT_EQ(dialog->text, "You\u2019re up to date");
        EXPECT_EQ(dialog->secondary, "Pellwick 0.2.0 is the newest version.");
        EXPECT_TRUE(dialog->attached_to_main);
    });
    server.stop();
    serving.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "pellwick-updater/0.2.0");
    EXPECT_EQ(seen[0].second, "application/json");
}

TEST_F(CheckForUpdates, NoServer) {
    Program program;
    program.app().service<updates::UpdateService>().override_http_for_testing(
        {.extra_ca_file = ca.ca_cert});
    program.run([&] {
        auto dialog = check_from_menu(program, "update-failed.png");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "Couldn\u2019t update Pellwick");
        EXPECT_EQ(dialog->secondary,
                  "Check your connection, and make sure the app is in its application folder.");
        EXPECT_TRUE(dialog->attached_to_main);
    });
}

} // namespace
} // namespace pellwick::itest
