#include "shell/gtk/launch_tokens.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

// The program's GtkApplication. A second launch hands its request to the running instance over
// D-Bus with "platform data"; GLib 2.74 and GTK 3 put only DESKTOP_STARTUP_ID there (and only when
// GTK was started, which a handing-over launch skips), not XDG_ACTIVATION_TOKEN, the token that
// Wayland launchers give. Without the token a Wayland compositor does not raise the window.
struct PellwickApplication {
    GtkApplication parent;
};
struct PellwickApplicationClass {
    GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(PellwickApplication, pellwick_application, GTK_TYPE_APPLICATION)

namespace pellwick::gtk {

const LaunchTokens& launch_tokens() {
    static const LaunchTokens tokens = [] {
        auto read = [](const char* variable) {
            const gchar* value = g_getenv(variable);
            return value && g_utf8_validate(value, -1, nullptr) ? std::string(value)
                                                                : std::string();
        };
        return LaunchTokens{read("XDG_ACTIVATION_TOKEN"), read("DESKTOP_STARTUP_ID")};
    }();
    return tokens;
}

} // namespace pellwick::gtk

namespace {

using pellwick::gtk::launch_tokens;
using pellwick::gtk::LaunchTokens;

constexpr const char* ACTIVATION_TOKEN = "activation-token";
constexpr const char* STARTUP_ID = "desktop-startup-id";

void add_launch_tokens(GApplication*, GVariantBuilder* builder) {
    // GtkApplication's own version is skipped: it would add a second "desktop-startup-id".
    const LaunchTokens& tokens = launch_tokens();
    for (auto [value, key] : {std::pair{&tokens.activation_token, ACTIVATION_TOKEN},
                              std::pair{&tokens.startup_id, STARTUP_ID}}) {
        if (!value->empty())
            g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value->c_str()));
    }
}

// Before the request's signal: the token then serves the showing and focusing it leads to.
void use_launch_token(GApplication* application, GVariant* platform_data) {
    G_APPLICATION_CLASS(pellwick_application_parent_class)->before_emit(application, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display))
        return; // on X11 GTK takes "desktop-startup-id" itself
    const gchar* token = nullptr;
    if (!g_variant_lookup(platform_data, ACTIVATION_TOKEN, "&s", &token))
        g_variant_lookup(platform_data, STARTUP_ID, "&s", &token);
    // A request without a token must not use an older one.
    gdk_wayland_display_set_startup_notification_id(display, token);
}

} // namespace

static void pellwick_application_class_init(PellwickApplicationClass* type) {
    G_APPLICATION_CLASS(type)->add_platform_data = add_launch_tokens;
    G_APPLICATION_CLASS(type)->before_emit = use_launch_token;
}

static void pellwick_application_init(PellwickApplication*) {}
