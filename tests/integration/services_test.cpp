// The platform services against the desktop's real interfaces (a private session bus with a
// notification server and a file manager of the test's own, GIO's default handlers), and the
// system's request to terminate.
#include "alerts/alerts.h"
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "shell/dialogs.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/notifier.h"
#include "shell/opener.h"

#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";

TEST(Services, ANewAlertWhileTheWindowIsAwayIsNotified) {
    FakeDesktop desktop;
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        // Calls the program from the page as the site would and returns "ok" or the error's
        // message. Dumping the title as JSON yields a quoted and escaped literal that can be
        // pasted into the script.
        auto report = [&](int id, const std::string& title) {
            return program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 2,"
                              "latest: {id: " +
                              std::to_string(id) + ", title: " + nlohmann::json(title).dump() +
                              ", body: 'line\\nbreak'}})"
                              ".then(() => 'ok', (e) => e.message);");
        };
        EXPECT_EQ(report(1, "baseline"), "ok"); // the first report only sets the baseline
        // The window has to be away before the second report, as this test is about alerts that
        // arrive while it is hidden.
        ASSERT_TRUE(program.window()->hide());
        EXPECT_EQ(report(2, "Rank changed"), "ok");
        ASSERT_TRUE(eventually([&] { return !desktop.notifications().empty(); }));
        auto posted = desktop.notifications();
        // Exactly one: the baseline report must not have posted anything.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].app_name, "Pellwick");
        EXPECT_EQ(posted[0].title, "Rank changed");
        // The script's \n is a real line break inside the body, and it is dropped without a space
        // in its place.
        EXPECT_EQ(posted[0].body, "linebreak");
        EXPECT_EQ(posted[0].desktop_entry, build_settings::BUNDLE_IDENTIFIER);
    });
}

// A helper in a process group of its own, to be stopped with SIGSTOP. In the test's own group it
// would be resumed early and hung up on: ctest starts each test in a session of its own, so that
// group is orphaned, and the kernel sends SIGHUP and SIGCONT to an orphaned group's stopped
// processes whenever one of the group's processes ends.
int start_stoppable_helper(const std::vector<std::string>& argv) {
    std::vector<std::string> grouped{"/usr/bin/python3", "-c",
                                     "import os, sys; os.setpgid(0, 0); "
                                     "os.execv(sys.argv[1], sys.argv[1:])"};
    grouped.insert(grouped.end(), argv.begin(), argv.end());
    return start_helper(grouped);
}

// python-dbusmock's notification server on the session bus: a real server stand-in.
int start_notification_server(const std::string& capabilities = "") {
    std::vector<std::string> argv{"/usr/bin/python3", "-m",         "dbusmock",
                                  "--session",        "--template", "notification_daemon"};
    if (!capabilities.empty())
        argv.insert(argv.end(), {"-p", R"({"capabilities": ")" + capabilities + "\"}"});
    return start_stoppable_helper(argv);
}

bool owns_notifications(GDBusConnection* bus) {
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &owned);
        g_variant_unref(owner);
    }
    return owned == TRUE;
}

TEST(Services, AServerThatReadsMarkupGetsThePagesTextAsText) {
    // A real notification server stand-in that announces "body-markup" (its default).
    int server = start_notification_server();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(eventually([&] { return owns_notifications(bus); }));
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto report = [&](int id, const std::string& title, const std::string& body) {
            return program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 1,"
                              "latest: {id: " +
                              std::to_string(id) + ", title: " + nlohmann::json(title).dump() +
                              ", body: " + nlohmann::json(body).dump() +
                              "}}).then(() => 'ok', (e) => e.message);");
        };
        EXPECT_EQ(report(1, "baseline", ""), "ok");
        ASSERT_TRUE(program.window()->hide());
        EXPECT_EQ(report(2, "Invoice \u202Egpj.exe", "<a href='https://evil.example'>Pay</a> & go"),
                  "ok");
        EXPECT_EQ(report(3, "Rank <3", "Q&A <b>up</b>"), "ok");
        ASSERT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 2; }));
        auto notified = mock_calls(bus, "Notify");
        const gchar *title = nullptr, *body = nullptr;
        g_variant_get_child(notified[0], 3, "&s", &title);
        g_variant_get_child(notified[0], 4, "&s", &body);
        EXPECT_STREQ(title, "Invoice gpj.exe");
        EXPECT_STREQ(body, "&lt;a href='https://evil.example'&gt;Pay&lt;/a&gt; &amp; go");
        g_variant_get_child(notified[1], 3, "&s", &title);
        g_variant_get_child(notified[1], 4, "&s", &body);
        EXPECT_STREQ(title, "Rank <3"); // the summary is plain text for every server
        EXPECT_STREQ(body, "Q&amp;A &lt;b&gt;up&lt;/b&gt;");
        // Asked once, not per notification.
        EXPECT_EQ(mock_calls(bus, "GetCapabilities").size(), 1u);
        for (GVariant* call : notified)
            g_variant_unref(call);
    });
    g_object_unref(bus);
    stop_helper(server);
}

// The longest time the main loop went without running a 10 ms timer, from `start` until `stop`.
class Heartbeat {
public:
    explicit Heartbeat(Program& program) : m_program(program) {
        m_program.on_main([this] { m_source = g_timeout_add(10, tick, this); });
        reset();
    }
    ~Heartbeat() {
        m_program.on_main([this] { g_source_remove(m_source); });
    }
    void reset() {
        m_longest = 0;
        m_last = now();
    }
    std::chrono::milliseconds longest_gap() const { return std::chrono::milliseconds(m_longest); }

private:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static gboolean tick(gpointer data) {
        auto* self = static_cast<Heartbeat*>(data);
        int64_t at = now();
        self->m_longest = std::max<int64_t>(self->m_longest, at - self->m_last.exchange(at));
        return G_SOURCE_CONTINUE;
    }
    Program& m_program;
    guint m_source = 0;
    std::atomic<int64_t> m_last = 0, m_longest = 0;
};

std::string notified_body(GVariant* call) {
    const gchar* body = nullptr;
    g_variant_get_child(call, 4, "&s", &body);
    return body ? body : "";
}

// What the page reports: a new alert with this body.
std::optional<nlohmann::json> report_alert(Program& program, int id, const std::string& body) {
    return program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 1,"
                      "latest: {id: " +
                      std::to_string(id) + ", title: 'Rank changed', body: " +
                      nlohmann::json(body).dump() + "}}).then(() => 'ok', (e) => e.message);");
}

// Whether the window has lost the focus (the X server tells a hidden window so a little later).
bool away(Program& program) {
    return eventually([&] {
        auto focused = program.window()->is_focused();
        return focused && !*focused;
    });
}

TEST(Services, ANotificationServerThatHangsNeverHoldsTheWindow) {
    // The server is there but does not answer (stopped), from before the first alert on.
    int server = start_notification_server();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(eventually([&] { return owns_notifications(bus); }));
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_EQ(report_alert(program, 1, ""), "ok");
        ASSERT_TRUE(program.window()->hide());
        ASSERT_TRUE(away(program));
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        {
            Heartbeat heartbeat(program);
            EXPECT_EQ(report_alert(program, 2, "Q&A"), "ok");
            EXPECT_EQ(report_alert(program, 3, "Q&A"), "ok");
            // The page still answers, and the loop never stood still for a second (waiting on
            // the server was two seconds per alert).
            EXPECT_EQ(program.js("return 1 + 1", 1s), 2);
            std::this_thread::sleep_for(1s);
            EXPECT_LT(heartbeat.longest_gap(), 1s);
        }
        ASSERT_EQ(kill(server, SIGCONT), 0);
        // Once it answers again, what was posted meanwhile arrives, and new alerts are posted.
        EXPECT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 2; }))
            << mock_calls(bus, "Notify").size() << " Notify, "
            << mock_calls(bus, "GetCapabilities").size() << " GetCapabilities";
        EXPECT_EQ(report_alert(program, 4, "Q&A"), "ok");
        ASSERT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 3; }));
        auto notified = mock_calls(bus, "Notify");
        for (GVariant* call : notified) {
            // Whether or not the server's word came in time, the body shows as written.
            EXPECT_EQ(notified_body(call), "Q&amp;A");
            g_variant_unref(call);
        }
    });
    g_object_unref(bus);
    stop_helper(server);
}

TEST(Services, TheMarkupAnswerFollowsANewNotificationServer) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    int server = start_notification_server(); // reads markup
    ASSERT_TRUE(eventually([&] { return owns_notifications(bus); }));
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        EXPECT_EQ(report_alert(program, 1, ""), "ok");
        ASSERT_TRUE(program.window()->hide());
        ASSERT_TRUE(away(program));
        EXPECT_EQ(report_alert(program, 2, "Q&A <b>up</b>"), "ok");
        ASSERT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 1; }));
        GVariant* first = mock_calls(bus, "Notify")[0];
        EXPECT_EQ(notified_body(first), "Q&amp;A &lt;b&gt;up&lt;/b&gt;");
        g_variant_unref(first);

        // Another server takes over, one that shows the body as plain text.
        stop_helper(server);
        ASSERT_TRUE(eventually([&] { return !owns_notifications(bus); }));
        server = start_notification_server("body actions");
        ASSERT_TRUE(eventually([&] { return owns_notifications(bus); }));
        EXPECT_EQ(program.js("return 1"), 1); // the program's loop has seen the change
        EXPECT_EQ(report_alert(program, 3, "Q&A <b>up</b>"), "ok");
        ASSERT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 1; }));
        GVariant* second = mock_calls(bus, "Notify")[0];
        EXPECT_EQ(notified_body(second), "Q&A <b>up</b>");
        g_variant_unref(second);
        EXPECT_EQ(mock_calls(bus, "GetCapabilities").size(), 1u);
    });
    g_object_unref(bus);
    stop_helper(server);
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (size_t at = 0; at < tree.size(); ++at)
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
                continue;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == tree[at])
                tree.push_back(std::atoi(entry.path().filename().c_str()));
        }
    return tree;
}

TEST(Services, AnAccessibilityBusThatHangsDoesNotKeepTheWindowAway) {
    // The desktop's accessibility bus, as a session starts it, stopped before the program starts
    // with its accessibility bridge on; the launcher that names the bus still answers.
    unsetenv("NO_AT_BRIDGE");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    int launcher =
        start_stoppable_helper({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    auto bus_address = [&] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        std::string address;
        if (reply) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            address = text;
            g_variant_unref(reply);
        }
        return address;
    };
    // Not started on demand: the bus is the launcher's own.
    ASSERT_TRUE(eventually([&] { return !bus_address().empty(); }));
    auto stopped = process_tree(launcher);
    stopped.erase(stopped.begin());
    ASSERT_FALSE(stopped.empty()); // the bus
    for (pid_t pid : stopped)
        kill(pid, SIGSTOP);
    // Waiting on the bus has no end: a program that does would never get here.
    auto started = std::make_shared<std::promise<void>>();
    std::thread([ready = started->get_future(), stopped]() mutable {
        if (ready.wait_for(90s) != std::future_status::ready) {
            std::fputs("the program did not start and end while the accessibility bus hung\n",
                       stderr);
            for (pid_t pid : stopped)
                kill(pid, SIGKILL);
            std::_Exit(1);
        }
    }).detach();
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    {
        Program program;
        program.run([&] {
            EXPECT_TRUE(program.showing(SITE + "/apps"));
            auto visible = program.window()->is_visible();
            EXPECT_TRUE(visible && *visible);
            EXPECT_EQ(program.js("return 1 + 1"), 2);
        });
    }
    started->set_value();
    for (pid_t pid : stopped) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
    g_object_unref(bus);
    stop_helper(launcher);
}

TEST(Services, APortalThatHangsNeverHoldsTheWindow) {
    // A link that no local application takes goes to the desktop's OpenURI portal, here a stand-in
    // that hangs (stopped).
    setenv("GTK_USE_PORTAL", "1", 1);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    const char* PORTAL = "org.freedesktop.portal.Desktop";
    const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
    int portal = start_stoppable_helper({"/usr/bin/python3", "-m", "dbusmock", "--session", PORTAL,
                                         PORTAL_PATH, "org.freedesktop.portal.OpenURI"});
    auto mock = [&](const char* method, GVariant* arguments, const GVariantType* answer) {
        return g_dbus_connection_call_sync(bus, PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Mock",
                                           method, arguments, answer, G_DBUS_CALL_FLAGS_NONE, -1,
                                           nullptr, nullptr);
    };
    ASSERT_TRUE(eventually([&] {
        GVariant* added = mock("AddMethod",
                               g_variant_new("(sssss)", "org.freedesktop.portal.OpenURI", "OpenURI",
                                             "ssa{sv}", "o", "ret = '/request/1'"),
                               nullptr);
        if (added)
            g_variant_unref(added);
        return added != nullptr;
    }));
    auto opened = [&] {
        std::vector<std::string> uris;
        for (GVariant* call : mock_calls(bus, "OpenURI", PORTAL, PORTAL_PATH)) {
            const gchar* uri = nullptr; // OpenURI(parent_window, uri, options)
            g_variant_get_child(call, 1, "&s", &uri);
            uris.emplace_back(uri);
            g_variant_unref(call);
        }
        return uris;
    };
    Program program;
    program.run([&] {
        ASSERT_EQ(kill(portal, SIGSTOP), 0);
        {
            Heartbeat heartbeat(program);
            program.on_main([&] {
                EXPECT_TRUE(program.app().service<shell::UrlOpener>().open_url("portal-only://a"));
            });
            std::this_thread::sleep_for(2s);
            EXPECT_LT(heartbeat.longest_gap(), 1s);
        }
        ASSERT_EQ(kill(portal, SIGCONT), 0);
        EXPECT_TRUE(
            eventually([&] { return opened() == std::vector<std::string>{"portal-only://a"}; }));
    });
    g_object_unref(bus);
    stop_helper(portal);
}

TEST(Services, AClickOnAnAlertsNotificationBringsTheWindowForward) {
    // A real notification server stand-in; the clicks are its ActionInvoked signals.
    int server = start_notification_server();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(eventually([&] { return owns_notifications(bus); }));
    auto server_clicks = [&](guint32 id, const char* action) {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&arguments, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&arguments, "v", g_variant_new_string(action));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us",
                          &arguments),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_TRUE(reply);
        g_variant_unref(reply);
    };
    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        auto report = [&](int id) {
            return program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 1,"
                              "latest: {id: " +
                              std::to_string(id) +
                              ", title: 'Rank changed', body: ''}}).then(() => 'ok');");
        };
        EXPECT_EQ(report(1), "ok");
        ASSERT_TRUE(program.window()->hide());
        EXPECT_EQ(report(2), "ok");
        ASSERT_TRUE(eventually([&] { return mock_calls(bus, "Notify").size() == 1; }));
        GVariant* notified = mock_calls(bus, "Notify")[0];
        const gchar** actions = nullptr;
        g_variant_get_child(notified, 5, "^a&s", &actions);
        ASSERT_TRUE(actions && actions[0]);
        EXPECT_STREQ(actions[0], "default");
        g_free(actions);
        g_variant_unref(notified);
        const guint32 ours = 1; // the stand-in numbers its notifications from 1
        auto shown = [&] {
            auto visible = program.window()->is_visible();
            auto focused = program.window()->is_focused();
            return visible && *visible && focused && *focused;
        };

        // Not a click on ours: another notification's, another action, anyone but the server.
        server_clicks(ours + 1, "default");
        server_clicks(ours, "reply");
        GDBusConnection* another = g_dbus_connection_new_for_address_sync(
            session_bus_address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_TRUE(another);
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            another, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "ActionInvoked", g_variant_new("(us)", ours, "default"), nullptr));
        g_dbus_connection_flush_sync(another, nullptr, nullptr);
        g_object_unref(another);
        EXPECT_FALSE(eventually(shown, 2s));

        server_clicks(ours, "default");
        EXPECT_TRUE(eventually(shown));
    });
    g_object_unref(bus);
    stop_helper(server);
}

// With no file manager on the bus to select the file, reveal must still succeed by opening the
// parent folder through the default handler, and do so once.
TEST(Services, RevealingWithoutAFileManagerOpensTheFolder) {
    FakeDesktop desktop(FakeDesktop::FileManager::Absent);
    auto file = home_dir() / "Downloads" / "shown file.csv";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    Program program;
    program.run([&] {
        auto& opener = program.app().service<shell::UrlOpener>();
        ASSERT_TRUE(opener.reveal(file));
        gtk::GCharPtr folder(g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr));
        EXPECT_TRUE(eventually([&] { return desktop.opened().size() == 1; }));
        // GIO hands a local folder to a %u handler as a URI or as a path.
        ASSERT_EQ(desktop.opened().size(), 1u);
        EXPECT_TRUE(desktop.opened()[0] == folder.get() ||
                    desktop.opened()[0] == file.parent_path().string())
            << desktop.opened()[0];

        // A scheme nothing handles is the opener's error, not a silent success.
        EXPECT_FALSE(opener.open_url("no-handler-for-this://x"));
    });
}

TEST(Services, MessageDialogsAnswerWithoutBlockingTheLoop) {
    Program program;
    program.run([&] {
        std::atomic<int> answers = 0;
        std::atomic<bool> confirmed = false;
        shell::MessageDialog dialog{"Update ready", "Restart now?", "Restart", "Later",
                                    program.window()};
        ASSERT_TRUE(program.app().service<shell::Dialogs>().show_message(dialog, [&](bool yes) {
            // The choice is stored before the count goes up, so whoever sees answers at 1 also
            // sees the right value in confirmed.
            confirmed = yes;
            ++answers;
        }));
        // The loop keeps running while the dialog is up: the page still answers.
        EXPECT_EQ(program.js("return 1 + 1"), 2);

        GtkWidget* shown = nullptr;
        ASSERT_TRUE(eventually([&] {
            // GTK may only be used on the main thread, so both the search and the response below
            // run there, while the waiting happens outside it.
            program.on_main([&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next)
                    if (GTK_IS_MESSAGE_DIALOG(w->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(w->data)))
                        shown = GTK_WIDGET(w->data);
                // Frees the list alone; the windows in it belong to GTK.
                g_list_free(windows);
            });
            return shown != nullptr;
        }));
        program.on_main([&] {
            // The dialog must be tied to the window it was given, so that the window manager keeps
            // it above that window.
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)),
                      program.window()->gtk_window());
            // Sends the response directly instead of clicking a button; accepting must reach the
            // callback as true, and only once.
            gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
        });
        EXPECT_TRUE(eventually([&] { return answers == 1; }));
        EXPECT_TRUE(confirmed);
    });
}

TEST(Services, TheSystemsRequestToTerminateIsAnOrderlyExit) {
    // The session ends (SIGTERM), Ctrl+C in the terminal (SIGINT), the terminal is closed (SIGHUP).
    auto state_file = home_dir() / ".config" / std::string(build_settings::BUNDLE_IDENTIFIER) /
                      ".window-state.json";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(state_file);
        Program program;
        int code = program.run([&] {
            ASSERT_EQ(kill(getpid(), signal), 0);
            EXPECT_TRUE(eventually([&] { return !program.running(); }));
        });
        EXPECT_EQ(code, 0);
        // The exit hooks ran: the window-state store wrote its file.
        EXPECT_TRUE(std::filesystem::exists(state_file));
    }
}

} // namespace
} // namespace pellwick::itest
