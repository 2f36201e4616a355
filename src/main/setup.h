// The setup step that opens the main window, and the run-event handling.
#pragma once

#include "main/site.h"
#include "shell/app.h"

namespace pellwick {

inline constexpr std::string_view MAIN_WINDOW = "main";

// Main thread, once, when the event loop is ready.
[[nodiscard]] shell::Status setup_app(shell::App& app, const Site& site);

// Un-minimise, show, focus; each failure ignored. Any thread.
void bring_to_front(shell::Window& window);

// The main window's event handler: a close request hides the window instead.
void hide_on_close(shell::Window& window, const shell::WindowEvent& event);

// Reopen brings the main window back; every other run event is ignored.
void handle_run_event(shell::App& app, const shell::RunEvent& event);

} // namespace pellwick
