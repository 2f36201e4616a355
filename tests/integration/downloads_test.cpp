// Downloads in the real window, from a slow local server: the window shows one under way; Quit
// (a real Ctrl+Q) asks first and Cancel, the default, keeps the program and the download; the
// session's end does not ask; a finished download is told by a real notification server (python-
// dbusmock) and a click on it shows the file in the file manager.
#include "environment.h"
#include "harness.h"
#include "shell/gtk/gobject_ptr.h"

#include <csignal>
#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";
constexpr size_t BIG_SIZE = 200u * 1024 * 1024;
constexpr size_t CHUNK = 64 * 1024;

constexpr const char* APPS_PAGE = R"HTML(<!DOCTYPE html><title>Apps</title>
<a id="big" href="/apps/big.bin">big</a> <a id="report" href="/apps/report.csv">report</a>)HTML";

// What the slow download's server has seen: bytes sent, and whether the program hung up.
struct Transfer {
    std::atomic<size_t> sent = 0;
    std::atomic<bool> dropped = false;
    std::atomic<bool> stopping = false; // the test is over: the server gives up too
};

// The site, with a 200 MB download served at about 1 MB/s.
void serve_site(SiteServer& site, const std::shared_ptr<Transfer>& transfer) {
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html(APPS_PAGE));
    site.routes().Get("/apps/report.csv", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
        r.set_content("app,rank\npellwick,1\n", "text/csv");
    });
    site.routes().Get("/apps/big.bin", [transfer](const httplib::Request&, httplib::Response& r) {
        r.set_header("Content-Disposition", "attachment; filename=\"big.bin\"");
        r.set_content_provider(BIG_SIZE, "application/octet-stream",
                               [transfer](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(50ms);
                                   std::string chunk(std::min(length, CHUNK), 'x');
                                   if (transfer->stopping ||
                                       !sink.write(chunk.data(), chunk.size())) {
                                       transfer->dropped = true;
                                       return false;
                                   }
                                   transfer->sent = offset + chunk.size();
                                   return true;
                               });
    });
    site.start();
}

void click(Program& program, const std::string& id) {
    ASSERT_TRUE(program.js("document.getElementById('" + id + "').click(); return true;"));
}

bool key(const std::string& keys) {
    return xdotool({"key", "--clearmodifiers", keys});
}

// What the window shows of the work under way: the bar's text and share, when it is on screen.
struct Shown {
    std::string label;
    double fraction = 0;
};

void find_activity(GtkWidget* widget, std::optional<Shown>& shown) {
    if (!gtk_widget_get_mapped(widget))
        return;
    if (GTK_IS_LABEL(widget) &&
        std::string_view(gtk_label_get_text(GTK_LABEL(widget))).starts_with("Downloading")) {
        if (!shown)
            shown.emplace();
        shown->label = gtk_label_get_text(GTK_LABEL(widget));
    }
    if (GTK_IS_PROGRESS_BAR(widget)) {
        if (!shown)
            shown.emplace();
        shown->fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
    }
    if (GTK_IS_CONTAINER(widget) && !GTK_IS_MENU_BAR(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            find_activity(GTK_WIDGET(child->data), shown);
        g_list_free(children);
    }
}

std::optional<Shown> activity(Program& program) {
    std::optional<Shown> shown;
    program.on_main([&] { find_activity(GTK_WIDGET(program.window()->gtk_window()), shown); });
    return shown;
}

// The message dialog on screen, if any.
GtkWidget* shown_dialog(Program& program) {
    GtkWidget* found = nullptr;
    program.on_main([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w; w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                found = GTK_WIDGET(w->data);
        g_list_free(toplevels);
    });
    return found;
}

// python-dbusmock's notification server on the session bus.
class MockNotifications {
public:
    MockNotifications()
        : m_pid(start_helper({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                              "notification_daemon"})),
          m_bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        EXPECT_TRUE(eventually([&] { return owned(); })) << "no notification server";
    }
    ~MockNotifications() {
        g_object_unref(m_bus);
        stop_helper(m_pid);
    }

    // The Notify calls received: (app, replaces, icon, title, body, actions, hints, timeout).
    std::vector<gtk::GVariantPtr> notified() {
        std::vector<gtk::GVariantPtr> calls;
        for (GVariant* call : mock_calls(m_bus, "Notify"))
            calls.emplace_back(call);
        return calls;
    }

    // The user clicks notification `id`: the server's ActionInvoked signal.
    void click(guint32 id) {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&arguments, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&arguments, "v", g_variant_new_string("default"));
        gtk::GVariantPtr reply(g_dbus_connection_call_sync(
            m_bus, NAME, PATH, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", NAME, "ActionInvoked", "us", &arguments), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        EXPECT_TRUE(reply);
    }

private:
    static constexpr const char* NAME = "org.freedesktop.Notifications";
    static constexpr const char* PATH = "/org/freedesktop/Notifications";

    bool owned() {
        gtk::GVariantPtr reply(g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", NAME), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        gboolean owner = FALSE;
        if (reply)
            g_variant_get(reply.get(), "(b)", &owner);
        return owner == TRUE;
    }

    int m_pid;
    GDBusConnection* m_bus;
};

std::filesystem::path downloads() {
    return home_dir() / "Downloads";
}

TEST(Downloads, QuitAsksWhileADownloadRunsAndCancelKeepsItGoing) {
    start_window_manager();
    auto transfer = std::make_shared<Transfer>();
    SiteServer site;
    serve_site(site, transfer);
    Program program;
    int code = program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return program.window()->is_focused().value_or(false); }));
        click(program, "big");

        // The window shows the download under way, and how far it is.
        ASSERT_TRUE(eventually([&] {
            auto shown = activity(program);
            return shown && shown->label == "Downloading big.bin" && shown->fraction > 0;
        })) << "no download shown in the window";
        program.snapshot(artifact_dir() / "download-under-way.png");
        EXPECT_EQ(std::system(("import -window root '" +
                               (artifact_dir() / "download-under-way-window.png").string() +
                               "' >/dev/null 2>&1")
                                  .c_str()),
                  0);

        ASSERT_TRUE(key("ctrl+q"));
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(eventually([&] { return (dialog = shown_dialog(program)) != nullptr; }))
            << "Quit asked nothing";
        program.on_main([&] {
            gchar* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            EXPECT_STREQ(text, "A download is in progress. Quit anyway?");
            g_free(text);
            GtkWidget* cancel =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            GtkWidget* quit =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            ASSERT_TRUE(cancel && quit);
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(quit)), "Quit");
            EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), cancel);
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
                      program.window()->gtk_window());
        });
        // The loop runs on under the question: the page answers, the bytes keep coming.
        EXPECT_EQ(program.js("return 20 + 22"), 42);
        const size_t asked_at = transfer->sent;
        EXPECT_TRUE(eventually([&] { return transfer->sent > asked_at + CHUNK; }));
        EXPECT_TRUE(program.running());

        // Return chooses the default, Cancel: the program and the download go on.
        ASSERT_TRUE(eventually([&] {
            bool active = false;
            program.on_main([&] { active = gtk_window_is_active(GTK_WINDOW(dialog)); });
            return active;
        }));
        ASSERT_TRUE(key("Return"));
        ASSERT_TRUE(eventually([&] { return shown_dialog(program) == nullptr; }));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(program.running());
        const size_t cancelled_at = transfer->sent;
        EXPECT_TRUE(eventually([&] { return transfer->sent > cancelled_at + CHUNK; }));
        EXPECT_FALSE(transfer->dropped);
        auto shown = activity(program);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->label, "Downloading big.bin");

        // Asked again, Quit ends the program and the download.
        ASSERT_TRUE(eventually([&] { return program.window()->is_focused().value_or(false); }));
        ASSERT_TRUE(key("ctrl+q"));
        ASSERT_TRUE(eventually([&] { return (dialog = shown_dialog(program)) != nullptr; }));
        std::optional<std::pair<int, int>> point;
        program.on_main([&] {
            point = middle_on_screen(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
        });
        ASSERT_TRUE(point);
        ASSERT_TRUE(xdotool(
            {"mousemove", "--sync", std::to_string(point->first), std::to_string(point->second)}));
        ASSERT_TRUE(xdotool({"click", "1"}));
        EXPECT_TRUE(eventually([&] { return !program.running(); }));
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(eventually([&] { return transfer->dropped.load(); }))
        << "the download went on after the program quit";
    // Nothing half-written is left: neither WebKit's partial file nor our reserved name.
    EXPECT_TRUE(eventually([&] {
        return !std::filesystem::exists(downloads() / "big.bin") &&
               !std::filesystem::exists(downloads() / "big.bin.wkdownload");
    }));
    transfer->stopping = true;
}

TEST(Downloads, TheSessionsEndDuringADownloadExitsAtOnceWithTheStateSaved) {
    auto transfer = std::make_shared<Transfer>();
    SiteServer site;
    serve_site(site, transfer);
    std::filesystem::remove(state_file());
    Program program;
    int code = program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        click(program, "big");
        ASSERT_TRUE(eventually([&] { return activity(program).has_value(); }));
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        // No question holds the exit up.
        EXPECT_TRUE(eventually([&] { return !program.running(); }, 5s));
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists(state_file()));
    EXPECT_TRUE(eventually([&] { return transfer->dropped.load(); }));
    EXPECT_TRUE(eventually([&] {
        return !std::filesystem::exists(downloads() / "big.bin") &&
               !std::filesystem::exists(downloads() / "big.bin.wkdownload");
    }));
    transfer->stopping = true;
}

TEST(Downloads, AFinishedDownloadIsNotifiedAndItsClickShowsTheFile) {
    MockNotifications server;
    FakeDesktop desktop(FakeDesktop::FileManager::Present, FakeDesktop::NotificationServer::Absent);
    auto transfer = std::make_shared<Transfer>();
    SiteServer site;
    serve_site(site, transfer);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        click(program, "report");
        ASSERT_TRUE(eventually([&] { return server.notified().size() == 1; }))
            << "the finished download was not told";
        auto notified = server.notified();
        const gchar *title = nullptr, *body = nullptr;
        g_variant_get_child(notified[0].get(), 3, "&s", &title);
        g_variant_get_child(notified[0].get(), 4, "&s", &body);
        EXPECT_STREQ(title, "Downloaded report.csv");
        EXPECT_STREQ(body, "");
        const gchar** actions = nullptr;
        g_variant_get_child(notified[0].get(), 5, "^a&s", &actions);
        ASSERT_TRUE(actions && actions[0]);
        EXPECT_STREQ(actions[0], "default");
        g_free(actions);
        // The window shows nothing under way any more.
        EXPECT_TRUE(eventually([&] { return !activity(program); }));

        // Shown once as it finished; the click shows it again (the user may have closed it).
        auto file = downloads() / "report.csv";
        gtk::GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
        ASSERT_TRUE(eventually([&] { return desktop.shown_items().size() == 1; }));
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(desktop.shown_items().size(), 1u);
        // Hidden, so a click that brought the window instead would show.
        ASSERT_TRUE(program.window()->hide());
        server.click(1); // the stand-in numbers its notifications from 1
        ASSERT_TRUE(eventually([&] { return desktop.shown_items().size() == 2; }))
            << "the click did not show the file";
        EXPECT_EQ(desktop.shown_items()[1], std::vector<std::string>{uri.get()});
        EXPECT_FALSE(program.window()->is_visible().value_or(true));
    });
}

} // namespace
} // namespace pellwick::itest
