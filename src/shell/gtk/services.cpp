/*
 * Carries requests from the program to the desktop: links and folders to open, notifications, the
 * launcher badge, message and progress dialogs. Widgets and most bus calls belong to the main
 * thread, so a method called elsewhere packs its work into a closure that owns its data and posts
 * it there. Bus users share the one connection of session_bus, and replies come back later in
 * static callbacks, whose heap-allocated request holds weak pointers to what may be gone by then.
 * A successful status therefore mostly means that a request was handed over, not that the desktop
 * carried it out. accessibility_bus_answers is different: it blocks its caller, within limits, and
 * returns the real answer.
 */
#include "shell/gtk/services.h"

#include "base/executable.h"
#include "config/app_config.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/web_window.h"
#include "shell/remembered_answer.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <gtk/gtk.h>

namespace pellwick::gtk {

namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* LAUNCHER_ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";

// Text handed to D-Bus must be UTF-8; anything else is mended rather than refused.
std::string valid_utf8(std::string_view text) {
    // The length is passed because a view need not end in a NUL. With a length given, GLib also
    // treats an embedded NUL as invalid, so it becomes U+FFFD instead of cutting the text short at
    // c_str().
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return std::string(text);
    GCharPtr mended(g_utf8_make_valid(text.data(), gssize(text.size())));
    return mended.get();
}

// The caller of launch_default has long returned, so a failure can only be printed.
void on_launched(GObject*, GAsyncResult* result, gpointer) noexcept {
    GErrorSlot error;
    if (!g_app_info_launch_default_for_uri_finish(result, error.out()))
        g_printerr("Pellwick: the default application did not open a link: %s\n",
                   error.message().c_str());
}

// Without waiting: the default handler may be reached over the bus (a D-Bus-activatable
// application, the OpenURI portal), and its answer arrives on the main loop.
void launch_default(std::string uri) {
    // The closure owns the string, because it may run on the main thread after this function has
    // returned.
    auto launch = [uri = std::move(uri)] {
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                                nullptr);
    };
    if (on_main_thread())
        launch();
    else
        (void)post(std::move(launch));
}

// Inside a sandbox (or with GTK_USE_PORTAL=1) GIO hands a URL that no local application takes to
// the desktop's OpenURI portal; only outside one is "no application for it" known at once.
bool portal_opens_urls() {
    // Only the first character is looked at, so "1" and "10" both switch the portal on, while "0"
    // or an empty value leaves the decision to the sandbox's marker file.
    const gchar* use_portal = g_getenv("GTK_USE_PORTAL");
    return (use_portal && use_portal[0] == '1') ||
           g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

void on_portal_answered(GObject* source, GAsyncResult* result, gpointer) noexcept {
    GErrorSlot error;
    GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply)
        g_printerr("Pellwick: the desktop portal did not open a link: %s\n",
                   error.message().c_str());
}

// The portal asked directly: GIO's own way to it first builds its proxy with a call that waits
// (up to 25 s for a portal that hangs).
void open_with_portal(std::string uri) {
    auto open = [uri = std::move(uri)] {
        GDBusConnection* bus = session_bus();
        if (!bus)
            return;
        // Started only once there is a bus, so the early return has no builder to release.
        // g_variant_new consumes it below, and it needs no clearing afterwards.
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop",
                               "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                               "OpenURI", g_variant_new("(ssa{sv})", "", uri.c_str(), &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               on_portal_answered, nullptr);
    };
    if (on_main_thread())
        open();
    else
        (void)post(std::move(open));
}

// An object path of the application's own: "com.pellwick.mac" -> "/com/pellwick/mac/...".
std::string launcher_entry_path(std::string_view bundle_identifier) {
    // Elements of a D-Bus object path may hold only ASCII letters, digits and underscores. For
    // "org.my-app" the dot becomes a slash and the hyphen an underscore, giving
    // "/org/my_app/LauncherEntry".
    std::string path;
    for (char c : bundle_identifier) {
        bool plain = g_ascii_isalnum(c) || c == '_';
        path += c == '.' ? '/' : plain ? c : '_';
    }
    return "/" + path + "/LauncherEntry";
}

// What a ShowItems call needs once its answer arrives: the failure record to update, if the opener
// still exists, and the folder to open instead.
struct ShowItems {
    std::weak_ptr<shell::RecentFailure> file_manager;
    std::string folder_uri;
};

// Takes over the request and frees it on every path. An answer clears the remembered failure and
// an error stamps it with the present time, which lets reveal skip the file manager for a while.
// The folder is opened on an error even when the opener itself is gone.
void on_show_items_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ShowItems> request(static_cast<ShowItems*>(data));
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    auto file_manager = request->file_manager.lock();
    if (file_manager && reply)
        file_manager->forget();
    else if (file_manager)
        file_manager->failed(shell::DesktopClock::now());
    if (!reply)
        launch_default(std::move(request->folder_uri));
}

// Belongs to the dialog's signal connection, which deletes it through free_dialog_answer when the
// connection goes, whether or not a response ever came.
struct DialogAnswer {
    std::function<void(bool)> answered;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
    auto* answer = static_cast<DialogAnswer*>(data);
    // The callback is moved to a local first: destroying the dialog drops the connection that owns
    // this object, and the callback still has to run after that.
    auto answered = std::move(answer->answered);
    answer->answered = nullptr; // answers once, even if GTK reports again while destroying
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answered) {
        try {
            // Only the confirming button gives true. Cancel, Escape, closing the window and the
            // plain OK button of a message without a confirm label all give false. An exception
            // must stop here, as it cannot pass through GTK's C frames or out of a noexcept
            // function.
            answered(response == GTK_RESPONSE_ACCEPT);
        } catch (...) {
        }
    }
}

void free_dialog_answer(gpointer data, GClosure*) noexcept {
    delete static_cast<DialogAnswer*>(data);
}

} // namespace

// The static is initialised once, even with several threads calling. A failed attempt is kept as
// well, so null stays null for the whole process and callers have to test for it. The reference
// belongs to this function; callers must not release or close the connection.
GDBusConnection* session_bus() {
    // One connection for the process, GApplication's own: the services first ask for it while
    // the application is built, when GApplication already holds it, so this never waits for the
    // bus after start.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

namespace {

// Lives on the stack of accessibility_bus_answers, which does not return before done is set, so
// both callbacks find it alive.
struct BusProbe {
    GMainContext* context;
    GCancellable* cancellable;
    GDBusConnection* connection = nullptr;
    bool done = false;
};

// Runs for success, failure and cancellation alike; connection stays null in the last two cases.
// done must be set each time, since the waiting loop has no other way out.
void on_probe_connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
    auto* probe = static_cast<BusProbe*>(data);
    probe->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    probe->done = true;
    g_main_context_wakeup(probe->context);
}

// Cancelling does not end the wait by itself. The connection attempt still reports back, now with
// an error, and on_probe_connected then sets done.
gboolean on_probe_timeout(gpointer data) noexcept {
    g_cancellable_cancel(static_cast<BusProbe*>(data)->cancellable);
    return G_SOURCE_REMOVE;
}

} // namespace

// False means that the accessibility bus has an address but gives no usable connection in time, or
// that asking for the address timed out. True also covers the cases with nothing to wait for: the
// bridge switched off, no session bus, no such service. The calling thread can be held for about
// twice DESKTOP_ANSWER_TIMEOUT, once for the address and once for the connection.
bool accessibility_bus_answers(GDBusConnection* session) {
    // Being set is enough here, even to an empty value, whereas an empty AT_SPI_BUS_ADDRESS below
    // is treated as absent.
    if (g_getenv("NO_AT_BRIDGE"))
        return true;
    std::string address;
    if (const gchar* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
        address = given;
    } else {
        if (!session)
            return true;
        GErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            int(shell::DESKTOP_ANSWER_TIMEOUT.count()), nullptr, error.out()));
        // No accessibility service on this desktop: the bridge finds none either, at once.
        if (!reply)
            return !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        // "&s" lends a pointer into the reply, so the text is copied into address before the reply
        // is released at the end of this block.
        const gchar* answered = nullptr;
        g_variant_get(reply.get(), "(&s)", &answered);
        address = answered ? answered : "";
        if (address.empty())
            return true;
    }
    // The bridge's own first step: connect and say hello, here with a limit.
    GMainContext* context = g_main_context_new();
    // GIO delivers an asynchronous result to the context that is the thread's default when the
    // call starts. With a private one pushed first, the loop below dispatches this probe's events
    // and none of the application's. It has to be popped again before its last reference goes.
    g_main_context_push_thread_default(context);
    GObjectPtr<GCancellable> cancellable = adopt(g_cancellable_new());
    BusProbe probe{context, cancellable.get()};
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), on_probe_connected, &probe);
    GSource* timeout = g_timeout_source_new(guint(shell::DESKTOP_ANSWER_TIMEOUT.count()));
    g_source_set_callback(timeout, on_probe_timeout, &probe, nullptr);
    g_source_attach(timeout, context);
    // TRUE lets each turn sleep until something is ready. The timer guarantees that this happens
    // even if the other side stays silent.
    while (!probe.done)
        g_main_context_iteration(context, TRUE);
    // The timer may already have fired and removed itself. Destroying it again has no effect,
    // because the reference from its creation is still held until the next line.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    bool answered = probe.connection != nullptr;
    if (probe.connection) {
        // This connection was opened for the probe alone, unlike the shared one from session_bus,
        // so it can be closed here.
        g_dbus_connection_close_sync(probe.connection, nullptr, nullptr);
        g_object_unref(probe.connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answered;
}

// Broadcasts the badge as a signal. Nobody answers a signal, so success means that it was sent,
// not that a launcher shows it.
shell::Status emit_launcher_badge(std::string_view bundle_identifier,
                                  const std::optional<std::string>& label) {
    GDBusConnection* bus = session_bus();
    if (!bus)
        return shell::fail(shell::Error::platform("no session bus"));
    gint64 count = 0;
    bool visible = false;
    if (label && !label->empty()) {
        // The whole label must be a number that is not negative. "12" shows 12; "3+" parses as 3
        // but stops before the end, so it is sent as 0 and hidden, as are "-1" and a number too
        // large for 64 bits. A missing or empty label skips the parse and hides the badge the same
        // way.
        auto [end, ec] = std::from_chars(label->data(), label->data() + label->size(), count);
        visible = ec == std::errc{} && end == label->data() + label->size() && count >= 0;
        if (!visible)
            count = 0;
    }
    std::string app_uri = "application://" + std::string(bundle_identifier) + ".desktop";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(visible));
    GErrorSlot error;
    if (!g_dbus_connection_emit_signal(
            bus, nullptr, launcher_entry_path(bundle_identifier).c_str(), LAUNCHER_ENTRY_INTERFACE,
            "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties), error.out()))
        return shell::fail(shell::Error::platform("badge: " + error.message()));
    return {};
}

// The failure record is shared because a reveal queued for the main thread may run after the
// opener is gone.
GtkUrlOpener::GtkUrlOpener() : m_file_manager(std::make_shared<shell::RecentFailure>()) {}

shell::Status GtkUrlOpener::initialize(shell::App&, const config::Config&) {
    (void)session_bus();
    return {};
}

// Chooses among three ways: a known handler or a file URL goes to launch_default, a scheme without
// a handler goes to the portal where one is in use, and otherwise the caller gets an error at
// once. Failures after that point are only printed.
shell::Status GtkUrlOpener::open_url(std::string_view url) {
    // The C functions below stop at a NUL, so they would check and open a shorter URL than the one
    // given.
    if (url.find('\0') != std::string_view::npos)
        return shell::fail(shell::Error::invalid("a URL with a NUL character"));
    std::string uri(url);
    GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
    if (!scheme)
        return shell::fail(shell::Error::invalid("not a URL: " + uri));
    // The launch itself is not waited for; a scheme that no application takes is known at once.
    GObjectPtr<GAppInfo> handler = adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    // The application for a file URL follows from the file's type and not from a handler for the
    // scheme, so a missing handler says nothing here.
    bool file = g_strcmp0(scheme.get(), "file") == 0;
    if (!handler && !file && portal_opens_urls()) {
        open_with_portal(std::move(uri));
        return {};
    }
    if (!handler && !file)
        return shell::fail(
            shell::Error::platform("no application opens " + std::string(scheme.get()) + ":"));
    launch_default(std::move(uri));
    return {};
}

shell::Status GtkUrlOpener::reveal(const std::filesystem::path& path) {
    GErrorSlot error;
    GCharPtr file_uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    GCharPtr folder_uri(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
    if (!file_uri || !folder_uri)
        return shell::fail(shell::Error::invalid("cannot reveal " + path.string()));
    auto show = [file_manager = m_file_manager, file_uri = std::string(file_uri.get()),
                 folder_uri = std::string(folder_uri.get())]() mutable {
        // A file manager that just failed (absent, or hanging until the call timed out) is
        // not waited for again: the folder opens at once.
        GDBusConnection* bus = session_bus();
        // The closure is mutable so that folder_uri can be moved out, either here or into the
        // request below.
        if (!bus || file_manager->recent(shell::DesktopClock::now())) {
            launch_default(std::move(folder_uri));
            return;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", file_uri.c_str());
        // The ShowItems object passes to GIO as a raw pointer, and on_show_items_answered takes it
        // back. The -1 means the default time limit of D-Bus calls; when it runs out, that counts
        // as a failure and the folder opens.
        g_dbus_connection_call(bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME,
                               "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items_answered,
                               new ShowItems{file_manager, std::move(folder_uri)});
    };
    if (on_main_thread())
        show();
    else if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return {};
}

shell::Status GtkUrlScheme::initialize(shell::App&, const config::Config&) {
    return {};
}

void GtkUrlScheme::on_open_urls(shell::OpenUrlsHandler handler) {
    m_handlers.push_back(std::move(handler));
}

// Every handler receives the whole batch, in the order of registration, on the thread of the
// caller.
void GtkUrlScheme::deliver(const std::vector<std::string>& urls) {
    for (auto& handler : m_handlers)
        handler(urls);
}

// What the notifier shares with its D-Bus callbacks, which may come after it is gone.
struct GtkNotifier::Posted : std::enable_shared_from_this<GtkNotifier::Posted> {
    // Guards ids, server, server_reported and clicked, since handlers may be registered on another
    // thread than the one that takes the bus callbacks. markup is outside it and relies on the
    // main thread alone.
    std::mutex mutex;
    // The ids the server gave our latest notifications, with the click action of those that
    // have their own; ids are the server's own, so a new server starts a new list.
    std::deque<std::pair<guint32, std::function<void()>>> ids;
    std::string server; // the unique name that owns the notification service, main thread
    bool server_reported = false;
    std::vector<std::function<void()>> clicked;
    // Main thread: whether the server reads bodies as markup.
    shell::RememberedAnswer<bool> markup;

    // With 64 entries held, the answer to the 65th notification pushes out the oldest. A click on
    // that one is then no longer recognised and does nothing.
    static constexpr size_t REMEMBERED = 64;

    // Carries a notification's own click action from the call to its answer, because the id to
    // file it under is not known earlier.
    struct Pending {
        std::weak_ptr<Posted> posted;
        std::function<void()> clicked;
    };

    // Pairs the id the server chose with the click action. If the call failed or the notifier is
    // gone, the action is dropped with the pending object. An empty action is stored too: its id
    // still marks the notification as ours, and on_action turns to the general handlers.
    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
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
        if (self->ids.size() > REMEMBERED)
            self->ids.pop_front();
    }

    // The question travels with the call so that it can be handed back together with its answer.
    struct CapabilityQuestion {
        std::weak_ptr<Posted> posted;
        shell::RememberedAnswer<bool>::Question question;
    };

    // Main thread.
    static void ask_capabilities(const std::shared_ptr<Posted>& self,
                                 shell::RememberedAnswer<bool>::Question question) {
        GDBusConnection* bus = session_bus();
        if (!bus) {
            // Without a bus the question is still answered, with no value, instead of being left
            // open.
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
        // Three outcomes: no value when the call failed, true when the list holds "body-markup",
        // false when it does not. A reply of "actions" and "body" gives false; adding
        // "body-markup" makes it true.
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
        // Exceptions end here because the caller is GLib's C code.
        try {
            self->markup.answered(asked->question, markup, shell::DesktopClock::now());
        } catch (...) {
        }
    }

    // What another server said of itself does not hold for this one (the first report names
    // the server that was there all along).
    void owner_changed(const std::string& owner) {
        // Suppose ":1.5" is reported first: server_reported is still false, so nothing counts as
        // changed. If that server vanishes, the empty name differs from ":1.5", so the ids are
        // cleared and the remembered markup answer is reconsidered; the same happens when ":1.9"
        // appears. A repeated report of the same owner changes nothing.
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = server_reported && server != owner;
            server_reported = true;
            if (server != owner)
                ids.clear();
            server = owner;
        }
        if (!changed)
            return;
        // Outside the lock, which covers only the fields above. shared_from_this needs this object
        // to be owned by a shared_ptr, as the constructor of GtkNotifier makes it.
        if (auto question = markup.owner_changed())
            ask_capabilities(shared_from_this(), *question);
    }

    static void on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                   gpointer data) noexcept {
        static_cast<Posted*>(data)->owner_changed(owner);
    }

    // The empty name stands for no server at all, and on_action accepts no click while it is set.
    static void on_server_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
        static_cast<Posted*>(data)->owner_changed("");
    }

    static void on_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar*, GVariant* parameters, gpointer data) noexcept {
        auto* self = static_cast<Posted*>(data);
        // The signal's contents come from another process, and g_variant_get requires the exact
        // type, so a different shape is turned away first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        // The handlers are copied under the lock and called after it is released. A handler that
        // registers another through on_clicked would otherwise wait for a mutex its own thread
        // holds.
        std::vector<std::function<void()>> handlers;
        {
            // Only the server's own word about a notification of ours counts.
            std::lock_guard lock(self->mutex);
            auto posted = std::find_if(self->ids.begin(), self->ids.end(),
                                       [id](const auto& entry) { return entry.first == id; });
            if (g_strcmp0(action, "default") != 0 || self->server.empty() ||
                g_strcmp0(sender, self->server.c_str()) != 0 || posted == self->ids.end())
                return;
            // A notification's own action replaces the general handlers; they do not run in
            // addition to it.
            if (posted->second)
                handlers = {posted->second};
            else
                handlers = self->clicked;
        }
        for (auto& handler : handlers) {
            try {
                handler();
            } catch (...) {
            }
        }
    }
};

GtkNotifier::GtkNotifier() : m_posted(std::make_shared<Posted>()) {}

// The name watch and the signal subscription were given the raw pointer of m_posted, so both are
// ended before that member is released. Calls still waiting for an answer hold weak pointers
// instead.
GtkNotifier::~GtkNotifier() {
    if (m_server_watch)
        g_bus_unwatch_name(m_server_watch);
    if (GDBusConnection* bus = session_bus(); bus && m_action_subscription)
        g_dbus_connection_signal_unsubscribe(bus, m_action_subscription);
}

namespace {

// The application folder's own icon, which every server can read, rather than a name that only
// a theme the desktop files were linked into knows; the name when the folder has none.
std::string notification_icon(const std::string& application_id) {
    // For an executable /opt/app/bin and the id org.example.app this looks for
    // /opt/app/share/icons/hicolor/128x128/apps/org.example.app.png and returns its file URI. The
    // error_code form makes an unreadable path count as absent instead of throwing.
    const auto executable = base::executable_path();
    const auto icon = executable.parent_path() / "share" / "icons" / "hicolor" / "128x128" /
                      "apps" / (application_id + ".png");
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
        // This mutex covers the three names, which notify_with_action may read on another thread;
        // the click data has its own mutex in Posted.
        std::lock_guard lock(m_mutex);
        m_app_name = config.product_name;
        m_desktop_entry = config.bundle_identifier;
        m_app_icon = notification_icon(config.bundle_identifier);
    }
    // A second call renews the names above but does not subscribe again. The watch also reports a
    // server that was already running, and until that report arrives server is empty and clicks
    // are ignored.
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

// These handlers serve notifications sent without an action of their own.
void GtkNotifier::on_clicked(std::function<void()> handler) {
    std::lock_guard lock(m_posted->mutex);
    m_posted->clicked.push_back(std::move(handler));
}

shell::Status GtkNotifier::notify(std::string_view title, std::string_view body) {
    return notify_with_action(title, body, {});
}

// Sends the notification and returns without its id, which on_answer receives later. In the call,
// 0 asks for a new notification instead of replacing an earlier one, and -1 leaves the display
// time to the server. The texts are copied into the message, so the temporary strings need to last
// only for the call.
shell::Status GtkNotifier::notify_with_action(std::string_view title, std::string_view body,
                                              std::function<void()> clicked) {
    GDBusConnection* bus = session_bus();
    if (!bus)
        return shell::fail(shell::Error::platform("no session bus"));
    std::string app_name, desktop_entry, app_icon;
    {
        // The names are copied out so that the lock is not held during the bus call.
        std::lock_guard lock(m_mutex);
        app_name = m_app_name;
        desktop_entry = m_desktop_entry;
        app_icon = m_app_icon;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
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
    return {};
}

// Gives the answer through the callback, which gets no value if the server could not be asked.
// request returns a question only when one has to be sent. If the notifier is gone before the task
// runs, the callback is not called.
void GtkNotifier::body_is_markup(std::function<void(std::optional<bool>)> then) {
    auto ask = [posted = std::weak_ptr(m_posted), then = std::move(then)]() mutable {
        auto self = posted.lock();
        if (!self)
            return;
        if (auto question = self->markup.request(std::move(then), shell::DesktopClock::now()))
            Posted::ask_capabilities(self, *question);
    };
    if (on_main_thread())
        ask();
    else
        (void)post(std::move(ask));
}

shell::Status GtkDialogs::initialize(shell::App&, const config::Config&) {
    return {};
}

// Returns as soon as the dialog is shown or queued; the user's choice arrives through the
// callback, on the main thread.
shell::Status GtkDialogs::show_message(shell::MessageDialog message,
                                       std::function<void(bool)> answered) {
    auto show = [message = std::move(message), answered = std::move(answered)]() mutable {
        ::GtkWindow* parent = nullptr;
        // A missing parent, or one that is not a WebWindow, gives a null pointer here and a dialog
        // without a parent.
        if (auto* window = dynamic_cast<WebWindow*>(message.parent.get()))
            parent = window->gtk_window();
        GtkButtonsType buttons = message.confirm_label ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK;
        // The title goes in through "%s", so a percent sign in it is not read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   buttons, "%s", valid_utf8(message.title).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 valid_utf8(message.text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(message.title).c_str());
        // A message dialog names itself by its kind ("Information") to screen readers.
        atk_object_set_name(gtk_widget_get_accessible(dialog), valid_utf8(message.title).c_str());
        // With a confirm label of "Delete" and no cancel label the buttons read "Cancel" and
        // "Delete", and default_button decides which one Enter presses. Without a confirm label
        // the stock OK button is the only one.
        if (message.confirm_label) {
            gtk_dialog_add_button(GTK_DIALOG(dialog),
                                  valid_utf8(message.cancel_label.value_or("Cancel")).c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), valid_utf8(*message.confirm_label).c_str(),
                                  GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                            message.default_button == shell::DefaultButton::Cancel
                                                ? GTK_RESPONSE_CANCEL
                                                : GTK_RESPONSE_ACCEPT);
        }
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                              new DialogAnswer{std::move(answered)}, free_dialog_answer,
                              GConnectFlags(0));
        gtk_widget_show(dialog);
    };
    if (on_main_thread()) {
        show();
        return {};
    }
    if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return {};
}

namespace {

// A progress dialog's widgets and callback. Main thread only, except through the handle, which
// hands everything to the main thread.
struct ProgressWidgets {
    GtkWidget* dialog = nullptr; // null once closed or destroyed with its parent
    GtkWidget* bar = nullptr;
    // The id of the running timer, or 0 for none, a value GLib does not give to a source.
    guint pulse = 0;
    bool cancellable = true;
    std::function<void()> cancel;

    // Resetting the id makes repeated calls harmless; removing a source that no longer exists
    // would make GLib log an error.
    void stop_pulse() {
        if (pulse)
            g_source_remove(pulse);
        pulse = 0;
    }
    // Brings the dialog to the given state and does nothing once it is gone. A known fraction
    // stops the pulsing and is clamped, so 1.2 shows as a full bar. An unknown one starts the
    // timer only if none is running, so repeated updates do not pile up timers.
    void show(const shell::ProgressView& view) {
        if (!dialog)
            return;
        g_object_set(dialog, "text", valid_utf8(view.text).c_str(), nullptr);
        // Secondary text set as plain text, never as markup.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 valid_utf8(view.detail).c_str());
        if (view.fraction) {
            stop_pulse();
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar),
                                          std::clamp(*view.fraction, 0.0, 1.0));
        } else if (!pulse) {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
            pulse = g_timeout_add(100, on_pulse, this);
        }
        // Remembered as well as shown: the insensitive button does not stop the window's close
        // button from sending a response, which on_response then has to ignore.
        cancellable = view.cancellable;
        gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL, cancellable);
    }
    // May be called repeatedly. The pointer is cleared before the widget is destroyed, so
    // on_destroy, which runs inside that call, and any later close find nothing left to do.
    void close() {
        stop_pulse();
        cancel = nullptr;
        if (GtkWidget* widget = std::exchange(dialog, nullptr))
            gtk_widget_destroy(widget);
    }

    static gboolean on_pulse(gpointer data) noexcept {
        auto* self = static_cast<ProgressWidgets*>(data);
        if (self->bar)
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->bar));
        return G_SOURCE_CONTINUE;
    }
    // The button, Escape and the window's close button all come as a response.
    static void on_response(GtkDialog*, gint, gpointer data) noexcept {
        // Cancelling only informs the caller. The dialog stays open until the handle closes it, so
        // the work can still report its progress while it winds down.
        auto* self = static_cast<ProgressWidgets*>(data);
        if (!self->cancellable || !self->cancel)
            return;
        auto cancel = self->cancel; // the callback may close the dialog
        try {
            cancel();
        } catch (...) {
        }
    }
    // Escape and the window's close button come as a delete event too, which would destroy the
    // dialog after its response; only the handle's close may.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept { return TRUE; }
    // Also reached when the parent window takes the dialog with it. The timer holds a raw pointer
    // to this object and uses the bar, so it must stop here, and the cleared pointers turn later
    // updates into no-ops.
    static void on_destroy(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<ProgressWidgets*>(data);
        self->stop_pulse();
        self->dialog = nullptr;
        self->bar = nullptr;
    }
};

class GtkProgressHandle final : public shell::ProgressHandle {
public:
    explicit GtkProgressHandle(std::shared_ptr<ProgressWidgets> widgets)
        : m_widgets(std::move(widgets)) {}
    // Dropping the last reference to the handle closes the dialog, so a caller must keep the
    // handle for as long as the dialog should stay.
    ~GtkProgressHandle() override { close(); }

    void update(shell::ProgressView view) override {
        run([view = std::move(view)](ProgressWidgets& widgets) { widgets.show(view); });
    }
    void close() override {
        run([](ProgressWidgets& widgets) { widgets.close(); });
    }

private:
    void run(std::function<void(ProgressWidgets&)> task) {
        // The task captures the widgets and not the handle, because the destructor itself queues a
        // close that may run when the handle no longer exists.
        auto widgets = m_widgets;
        auto on_main = [widgets, task = std::move(task)] { task(*widgets); };
        if (on_main_thread())
            on_main();
        else
            (void)post(std::move(on_main));
    }
    std::shared_ptr<ProgressWidgets> m_widgets;
};

} // namespace

shell::Result<std::shared_ptr<shell::ProgressHandle>>
GtkDialogs::show_progress(shell::ProgressDialog request, std::function<void()> cancel) {
    // Kept alive by the handle and by every task queued for it; the widgets' signals reach it
    // only while the dialog exists, which the last owner's close ends.
    auto widgets = std::make_shared<ProgressWidgets>();
    widgets->cancel = std::move(cancel);
    auto show = [widgets, request = std::move(request)] {
        ::GtkWindow* parent = nullptr;
        if (auto* window = dynamic_cast<WebWindow*>(request.parent.get()))
            parent = window->gtk_window();
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_NONE, "%s", valid_utf8(request.view.text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(request.title).c_str());
        atk_object_set_name(gtk_widget_get_accessible(dialog), valid_utf8(request.title).c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), valid_utf8(request.cancel_label).c_str(),
                              GTK_RESPONSE_CANCEL);
        // Both pointers must be set before the first widgets->show below, which returns at once
        // while dialog is null and otherwise uses the bar.
        widgets->dialog = dialog;
        widgets->bar = gtk_progress_bar_new();
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                         widgets->bar, FALSE, FALSE, 6);
        gtk_widget_show(widgets->bar);
        g_signal_connect(dialog, "response", G_CALLBACK(ProgressWidgets::on_response),
                         widgets.get());
        g_signal_connect(dialog, "delete-event", G_CALLBACK(ProgressWidgets::on_delete), nullptr);
        g_signal_connect(dialog, "destroy", G_CALLBACK(ProgressWidgets::on_destroy), widgets.get());
        widgets->show(request.view);
        gtk_widget_show(dialog);
    };
    // On another thread the handle is returned before the dialog exists. A failure to queue the
    // task is the one error reported here.
    if (on_main_thread())
        show();
    else if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return std::shared_ptr<shell::ProgressHandle>(std::make_shared<GtkProgressHandle>(widgets));
}

} // namespace pellwick::gtk
