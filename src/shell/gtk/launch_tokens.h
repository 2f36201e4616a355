// The program's GtkApplication type, which carries the launcher's activation tokens to the running
// instance, and the tokens this process was started with.
#pragma once

#include <glib-object.h>
#include <string>

// The type of the program's GtkApplication (launch_tokens.cpp).
GType pellwick_application_get_type();

namespace pellwick::gtk {

// The launcher's tokens as this process was started with them, read on the first call. GDK
// removes DESKTOP_STARTUP_ID from the environment when the application object is made, and
// GLib 2.74's launchers give a Wayland token only there: the first call comes before anything of
// GTK runs (make_platform_backend, the program's first step).
struct LaunchTokens {
    std::string activation_token; // XDG_ACTIVATION_TOKEN
    std::string startup_id;       // DESKTOP_STARTUP_ID
};

const LaunchTokens& launch_tokens();

} // namespace pellwick::gtk
