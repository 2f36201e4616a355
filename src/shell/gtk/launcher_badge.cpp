/*
 * Shows a number on the application's launcher icon by broadcasting one D-Bus signal that names
 * the desktop file and carries the count with its visibility. The label is parsed first, and one
 * that is not a whole non-negative number clears the badge. Nothing is kept between calls, so each
 * signal states the complete badge.
 */
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/services.h"

#include <charconv>
#include <string>

namespace pellwick::gtk {

namespace {

constexpr const char* LAUNCHER_ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";

// An object path of the application's own: "com.pellwick.mac" -> "/com/pellwick/mac/...".
std::string launcher_entry_path(std::string_view bundle_identifier) {
    std::string path;
    for (char c : bundle_identifier) {
        bool plain = g_ascii_isalnum(c) || c == '_';
        // D-Bus allows only ASCII letters, digits and underscores in a path element, so "my-app.x"
        // gives "/my_app/x/LauncherEntry".
        path += c == '.' ? '/' : plain ? c : '_';
    }
    return "/" + path + "/LauncherEntry";
}

} // namespace

shell::Status emit_launcher_badge(std::string_view bundle_identifier,
                                  const std::optional<std::string>& label) {
    GDBusConnection* bus = session_bus();
    if (!bus)
        return shell::fail(shell::Error::platform("no session bus"));
    gint64 count = 0;
    bool visible = false;
    if (label && !label->empty()) {
        auto [end, ec] = std::from_chars(label->data(), label->data() + label->size(), count);
        // The parse must use up the whole label: "12" shows 12, while "12a" stops early, "-3" is
        // below zero and an overflowing number sets ec, and these hide the badge.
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

} // namespace pellwick::gtk
