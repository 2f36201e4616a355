// The setup step that opens the main window, and the run-event handling.
#pragma once

#include "shell/app.h"
#include "site/main_window.h"
#include "site/site.h"

#include <memory>
#include <optional>
#include <string>

namespace pellwick {

namespace updates {
class RestartChannel;
}

// Main thread, once, when the event loop is ready. `restarted` is the channel from the instance
// that restarted into this one, when there was one.
[[nodiscard]] shell::Status setup_app(shell::App& app, const Site& site,
                                      std::shared_ptr<updates::RestartChannel> restarted = nullptr);

// The page a restarted instance opens instead of the usual first page: the path, query and
// fragment of `url` when it is an in-app page of the site, except a sign-in confirmation, whose
// token is good once.
[[nodiscard]] std::optional<std::string> resume_path(const Site& site, std::string_view url);

// Whether `url` is one of the site's alerts pages ("/alerts" and below).
[[nodiscard]] bool shows_alerts(const Site& site, std::string_view url);

// The main window's event handler: a close request hides the window instead.
void hide_on_close(shell::Window& window, const shell::WindowEvent& event);

// Reopen brings the main window back; a quit request quits or asks first (handle_quit_request);
// every other run event is ignored.
void handle_run_event(shell::App& app, const shell::RunEvent& event);

} // namespace pellwick
