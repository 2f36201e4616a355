/*
 * Sets up what GTK shows of the application besides its windows' content, asks the session bus
 * about an instance already running, and reports a failed start in a dialog. The two bus checks
 * block the calling thread, each for at most the shared timeout. They answer different questions:
 * one whether the name is owned, the other whether its owner still responds.
 */
#include "shell/gtk/app_start.h"

#include "shell/gtk/gobject_ptr.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace pellwick::gtk {

namespace {

const gchar* application_accessible_name(AtkObject*) noexcept {
    return g_get_application_name();
}

// How long a launch waits for the session bus or the running instance: GLib's own calls would
// wait 25 s, and a second launch of a stuck instance then only ends in a timeout.
constexpr int LAUNCH_CALL_TIMEOUT_MS = 3000;

} // namespace

void set_window_icons(const config::Config& config, const std::filesystem::path& executable) {
    constexpr int size = config::WINDOW_ICON_SIZE;
    // Expects four bytes a pixel, 8-bit RGBA in rows without padding. Data of another length is
    // skipped, since the pixbuf would read by these dimensions.
    if (config.window_icon.size() == size_t(size) * size * 4) {
        auto bytes = g_bytes_new(config.window_icon.data(), config.window_icon.size());
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
        // The pixbuf holds its own reference to the bytes, and GTK its own to the icon, so both
        // local ones are given up.
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    // With an error code, a missing or unreadable folder gives false instead of an exception.
    std::error_code ec;
    auto icons = executable.parent_path() / "share" / "icons";
    if (std::filesystem::is_directory(icons, ec))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
}

void name_application_for_screen_readers() {
    // Replaces the method in the class, not in one object, so the type is checked first.
    if (AtkObject* root = atk_get_root(); root && GTK_IS_TOPLEVEL_ACCESSIBLE(root))
        ATK_OBJECT_GET_CLASS(root)->get_name = application_accessible_name;
}

bool instance_running(GDBusConnection* bus, const std::string& application_id) {
    if (!bus)
        return false;
    // A failed or timed-out call gives no reply, which counts as not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, LAUNCH_CALL_TIMEOUT_MS, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

bool instance_answers(GDBusConnection* bus, const std::string& application_id) {
    // The object path GApplication derives from its id: "org.example.my-app" becomes
    // "/org/example/my_app".
    std::string path = "/";
    for (char c : application_id)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    GErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, application_id.c_str(), path.c_str(), "org.gtk.Actions", "DescribeAll", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, LAUNCH_CALL_TIMEOUT_MS, nullptr, error.out()));
    // Only a timeout means a stuck instance. Any other error came back in time and counts as an
    // answer.
    return reply || !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

void show_start_failure(const std::string& reason) {
    // Without a display no widget can be created, so the dialog is left out.
    if (!gtk_init_check(nullptr, nullptr))
        return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "Pellwick could not start");
    // Passed through "%s" so that a percent sign in the reason is not read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Pellwick could not start");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace pellwick::gtk
