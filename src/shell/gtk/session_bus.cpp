#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/services.h"

#include <string>

namespace pellwick::gtk {

// Text handed to D-Bus must be UTF-8; anything else is mended rather than refused.
std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return std::string(text);
    GCharPtr mended(g_utf8_make_valid(text.data(), gssize(text.size())));
    return mended.get();
}

GDBusConnection* session_bus() {
    // One connection for the process, GApplication's own: the services first ask for it while
    // the application is built, when GApplication already holds it, so this never waits for the
    // bus after start.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

namespace {

struct BusProbe {
    GMainContext* context;
    GCancellable* cancellable;
    GDBusConnection* connection = nullptr;
    bool done = false;
};

void on_probe_connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
    auto* probe = static_cast<BusProbe*>(data);
    probe->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    probe->done = true;
    g_main_context_wakeup(probe->context);
}

gboolean on_probe_timeout(gpointer data) noexcept {
    g_cancellable_cancel(static_cast<BusProbe*>(data)->cancellable);
    return G_SOURCE_REMOVE;
}

} // namespace

bool accessibility_bus_answers(GDBusConnection* session) {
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
        const gchar* answered = nullptr;
        g_variant_get(reply.get(), "(&s)", &answered);
        address = answered ? answered : "";
        if (address.empty())
            return true;
    }
    // The bridge's own first step: connect and say hello, here with a limit.
    GMainContext* context = g_main_context_new();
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
    while (!probe.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    bool answered = probe.connection != nullptr;
    if (probe.connection) {
        g_dbus_connection_close_sync(probe.connection, nullptr, nullptr);
        g_object_unref(probe.connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answered;
}

} // namespace pellwick::gtk
