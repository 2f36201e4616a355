// What the application does as it starts, before and besides its windows: the windows' icon and
// the screen readers' name of the application, the running instance's checks, and the dialog of a
// start that fails.
#pragma once

#include "config/app_config.h"

#include <filesystem>
#include <gio/gio.h>
#include <string>

namespace pellwick::gtk {

// The default icon of every window (the title bar, the task switcher, dialogs); the larger icons
// of the application folder, when there is one, serve the About dialog.
void set_window_icons(const config::Config& config, const std::filesystem::path& executable);
// Screen readers name the application by its root accessible, whose name GTK 3 takes from the
// program name, here the application id (kept for the window class): it gets the application's
// name instead.
void name_application_for_screen_readers();
// Whether an instance of the application owns its name on the session bus.
[[nodiscard]] bool instance_running(GDBusConnection* bus, const std::string& application_id);
// Whether the running instance's main loop answers: registering as its remote asks it for its
// actions first, and the request is handed over afterwards. The bus's own peer ping would be
// answered by a stuck instance too (GDBus answers it off the main loop).
[[nodiscard]] bool instance_answers(GDBusConnection* bus, const std::string& application_id);
// Where the launch has a display, the user learns why nothing opened; the reason itself goes to
// standard error as every start failure's does.
void show_start_failure(const std::string& reason);

} // namespace pellwick::gtk
