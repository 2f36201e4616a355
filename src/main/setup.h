// The setup step that opens the main window, and the run-event handling.
#pragma once

#include "shell/app.h"
#include "site/main_window.h"
#include "site/site.h"

namespace pellwick {

// Main thread, once, when the event loop is ready.
[[nodiscard]] shell::Status setup_app(shell::App& app, const Site& site);

// The main window's event handler: a close request hides the window instead.
void hide_on_close(shell::Window& window, const shell::WindowEvent& event);

// Reopen brings the main window back; every other run event is ignored.
void handle_run_event(shell::App& app, const shell::RunEvent& event);

} // namespace pellwick
