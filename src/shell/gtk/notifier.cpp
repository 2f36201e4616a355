/*
 * Sends desktop notifications over the session bus and brings clicks on them back to the program.
 * Each sent notification's id comes back asynchronously and is stored with its click action; a
 * later action signal is matched against those ids and the server's bus name before a handler
 * runs. A watch on the service name forgets the ids and the remembered markup answer when another
 * server takes over. This state lives in a shared block: pending calls hold it weakly, while the
 * watch and the signal subscription hold its plain address until the destructor removes them.
 */
#include "base/executable.h"
#include "config/app_config.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/services.h"
#include "shell/remembered_answer.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>

namespace pellwick::gtk {

namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

} // namespace

// What the notifier shares with its D-Bus callbacks, which may come after it is gone.
struct GtkNotifier::Posted : std::enable_shared_from_this<GtkNotifier::Posted> {
    // Guards ids, server, server_reported and clicked; `markup` is left out because only the main
    // thread touches it.
    std::mutex mutex;
    // The ids the server gave our latest notifications, with the click action of those that
    // have their own; ids are the server's own, so a new server starts a new list.
    std::deque<std::pair<guint32, std::function<void()>>> ids;
    std::string server; // the unique name that owns the notification service, main thread
    // False until the name watch first reports. An empty `server` alone could not tell "not
    // reported yet" from "no server is running".
    bool server_reported = false;
    // Run for a click on a notification that was sent without an action of its own.
    std::vector<std::function<void()>> clicked;
    // Main thread: whether the server reads bodies as markup.
    shell::RememberedAnswer<bool> markup;

    static constexpr size_t REMEMBERED = 64;

    struct Pending {
        std::weak_ptr<Posted> posted;
        std::function<void()> clicked;
    };

    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        // Takes ownership back from the call's user data, so the block is freed on each return
        // below. A failed call gives no reply, hence no id, and its click action is dropped with
        // it.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        auto self = pending->posted.lock();
        if (!reply || !self)
            return;
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        std::lock_guard lock(self->mutex);
        self->ids.emplace_back(id, std::move(pending->clicked));
        // Bounds the memory kept for notifications nobody clicks: the 65th id pushes out the
        // oldest, and a click on that one is then ignored.
        if (self->ids.size() > REMEMBERED)
            self->ids.pop_front();
    }

    struct CapabilityQuestion {
        std::weak_ptr<Posted> posted;
        shell::RememberedAnswer<bool>::Question question;
    };

    // Main thread.
    static void ask_capabilities(const std::shared_ptr<Posted>& self,
                                 shell::RememberedAnswer<bool>::Question question) {
        GDBusConnection* bus = session_bus();
        if (!bus) {
            // With no bus there will be no reply, so the question is settled here as unknown.
            self->markup.answered(question, std::nullopt, shell::DesktopClock::now());
            return;
        }
        g_dbus_connection_call(bus, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                               "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NONE, int(shell::DESKTOP_ANSWER_TIMEOUT.count()),
                               nullptr, on_capabilities, new CapabilityQuestion{self, question});
    }

    static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<CapabilityQuestion> asked(static_cast<CapabilityQuestion*>(data));
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        auto self = asked->posted.lock();
        if (!self)
            return;
        // Stays empty when the call failed, which means unknown. A reply that lists only "actions"
        // and "body" gives false, and one with "body-markup" gives true.
        std::optional<bool> markup;
        if (reply) {
            GVariantIter* capabilities = nullptr;
            g_variant_get(reply.get(), "(as)", &capabilities);
            const gchar* capability = nullptr;
            markup = false;
            while (g_variant_iter_next(capabilities, "&s", &capability))
                markup = *markup || g_strcmp0(capability, "body-markup") == 0;
            g_variant_iter_free(capabilities);
        }
        try {
            self->markup.answered(asked->question, markup, shell::DesktopClock::now());
        } catch (...) {
        }
    }

    // What another server said of itself does not hold for this one (the first report names
    // the server that was there all along).
    void owner_changed(const std::string& owner) {
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            // With reports ":1.5", "" and ":1.9" in turn, the first is not a change, while the
            // server's vanishing and its successor's arrival both are.
            changed = server_reported && server != owner;
            server_reported = true;
            if (server != owner)
                ids.clear();
            server = owner;
        }
        if (!changed)
            return;
        // Runs after the mutex is released, on the main thread that `markup` belongs to.
        // shared_from_this needs the block to be owned by a shared_ptr, as the constructor makes
        // it.
        if (auto question = markup.owner_changed())
            ask_capabilities(shared_from_this(), *question);
    }

    static void on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                   gpointer data) noexcept {
        static_cast<Posted*>(data)->owner_changed(owner);
    }

    static void on_server_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
        static_cast<Posted*>(data)->owner_changed("");
    }

    static void on_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar*, GVariant* parameters, gpointer data) noexcept {
        auto* self = static_cast<Posted*>(data);
        // g_variant_get below requires exactly this type, so a signal of another shape is dropped
        // first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        std::vector<std::function<void()>> handlers;
        {
            // Only the server's own word about a notification of ours counts.
            std::lock_guard lock(self->mutex);
            auto posted = std::find_if(self->ids.begin(), self->ids.end(),
                                       [id](const auto& entry) { return entry.first == id; });
            if (g_strcmp0(action, "default") != 0 || self->server.empty() ||
                g_strcmp0(sender, self->server.c_str()) != 0 || posted == self->ids.end())
                return;
            // The notification's own action replaces the general handlers; they do not both run.
            if (posted->second)
                handlers = {posted->second};
            else
                handlers = self->clicked;
        }
        // The handlers are copies run without the lock, because one may call on_clicked, which
        // takes the same mutex. Each has its own try, so one that throws neither stops the rest
        // nor leaves this noexcept callback.
        for (auto& handler : handlers) {
            try {
                handler();
            } catch (...) {
            }
        }
    }
};

GtkNotifier::GtkNotifier() : m_posted(std::make_shared<Posted>()) {}

GtkNotifier::~GtkNotifier() {
    // Both registrations carry the plain address of the shared block, so they end here, before the
    // member that owns it is destroyed. A zero id means that nothing was registered.
    if (m_server_watch)
        g_bus_unwatch_name(m_server_watch);
    if (GDBusConnection* bus = session_bus(); bus && m_action_subscription)
        g_dbus_connection_signal_unsubscribe(bus, m_action_subscription);
}

namespace {

// The application folder's own icon, which every server can read, rather than a name that only
// a theme the desktop files were linked into knows; the name when the folder has none.
std::string notification_icon(const std::string& application_id) {
    const auto executable = base::executable_path();
    // For a program at /opt/app/run this is /opt/app/share/icons/hicolor/128x128/apps/ plus the id
    // and ".png".
    const auto icon = executable.parent_path() / "share" / "icons" / "hicolor" / "128x128" /
                      "apps" / (application_id + ".png");
    // Selects the overload that does not throw; a path that cannot be examined counts as having no
    // icon.
    std::error_code ec;
    if (executable.empty() || !std::filesystem::is_regular_file(icon, ec))
        return application_id;
    gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : application_id;
    g_free(uri);
    return text;
}

} // namespace

shell::Status GtkNotifier::initialize(shell::App&, const config::Config& config) {
    {
        std::lock_guard lock(m_mutex);
        m_app_name = config.product_name;
        m_desktop_entry = config.bundle_identifier;
        m_app_icon = notification_icon(config.bundle_identifier);
    }
    // The subscription id keeps a second call from registering twice. Without a bus this still
    // succeeds, and the failure is reported when a notification is sent.
    if (GDBusConnection* bus = session_bus(); bus && !m_action_subscription) {
        m_server_watch = g_bus_watch_name_on_connection(
            bus, NOTIFICATIONS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, Posted::on_server_appeared,
            Posted::on_server_vanished, m_posted.get(), nullptr);
        m_action_subscription = g_dbus_connection_signal_subscribe(
            bus, NOTIFICATIONS_NAME, NOTIFICATIONS_NAME, "ActionInvoked", NOTIFICATIONS_PATH,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, Posted::on_action, m_posted.get(), nullptr);
    }
    return {};
}

void GtkNotifier::on_clicked(std::function<void()> handler) {
    std::lock_guard lock(m_posted->mutex);
    // Handlers add up and run in the order they were added.
    m_posted->clicked.push_back(std::move(handler));
}

shell::Status GtkNotifier::notify(std::string_view title, std::string_view body) {
    // The empty action makes a click fall back to the handlers from on_clicked.
    return notify_with_action(title, body, {});
}

shell::Status GtkNotifier::notify_with_action(std::string_view title, std::string_view body,
                                              std::function<void()> clicked) {
    GDBusConnection* bus = session_bus();
    if (!bus)
        return shell::fail(shell::Error::platform("no session bus"));
    std::string app_name, desktop_entry, app_icon;
    {
        // Copies the names under the lock, so it is not held during the D-Bus call.
        std::lock_guard lock(m_mutex);
        app_name = m_app_name;
        desktop_entry = m_desktop_entry;
        app_icon = m_app_icon;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // D-Bus strings must be valid UTF-8, so this text and the others sent below are passed through
    // valid_utf8.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(valid_utf8(desktop_entry).c_str()));
    // A click on the notification is its "default" action; servers show no button for it.
    const gchar* actions[] = {"default", "Open", nullptr};
    // The answer arrives on the main loop (no thread here has a loop of its own).
    g_dbus_connection_call(bus, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                           "Notify",
                           g_variant_new("(susss^asa{sv}i)", valid_utf8(app_name).c_str(), 0u,
                                         valid_utf8(app_icon).c_str(), valid_utf8(title).c_str(),
                                         valid_utf8(body).c_str(), actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           Posted::on_answer, new Posted::Pending{m_posted, std::move(clicked)});
    // Success means only that the call was handed to GDBus. A refusal by the server reaches
    // on_answer, which drops it without telling the caller.
    return {};
}

void GtkNotifier::body_is_markup(std::function<void(std::optional<bool>)> then) {
    // Holds the shared block weakly, so a queued question does not keep it alive after the
    // notifier is gone; in that case `then` is not called.
    auto ask = [posted = std::weak_ptr(m_posted), then = std::move(then)]() mutable {
        auto self = posted.lock();
        if (!self)
            return;
        // A returned question has to be put to the server; without one no D-Bus call is made here.
        if (auto question = self->markup.request(std::move(then), shell::DesktopClock::now()))
            Posted::ask_capabilities(self, *question);
    };
    // `markup` has no lock, so a call from another thread is queued to the main one. Once the main
    // queue has closed, post drops the task and `then` with it.
    if (on_main_thread())
        ask();
    else
        (void)post(std::move(ask));
}

} // namespace pellwick::gtk
