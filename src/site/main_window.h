// The main window as the features below start-up know it: its label, and bringing it forward
// (reopen, a sign-in link, a notification click, the Window menu).
#pragma once

#include "shell/window.h"

#include <string_view>

namespace pellwick {

inline constexpr std::string_view MAIN_WINDOW = "main";

// Un-minimise, show, focus; each failure ignored. Any thread.
void bring_to_front(shell::Window& window);

} // namespace pellwick
