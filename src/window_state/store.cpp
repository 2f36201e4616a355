#include "window_state/store.h"

#include "shell/app.h"

namespace pellwick::window_state {

shell::Status WindowStateStore::initialize(shell::App&, const config::Config&) { return {}; }
void WindowStateStore::window_created(shell::App&, shell::Window& window) {
    (void)window.show();
    (void)window.set_focus();
}
void WindowStateStore::exiting(shell::App&) {}

} // namespace pellwick::window_state
