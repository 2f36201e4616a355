// What the program's menu items do.
#pragma once

#include "shell/app.h"

#include <string>
#include <string_view>

namespace pellwick {

// The script the "go:" items run in a page of the site: dispatches the cancelable
// "pellwick:navigate" event with the path and assigns the location when no listener cancels it.
[[nodiscard]] std::string navigate_script(std::string_view path);

// Main thread; once per chosen command item.
void handle_menu_event(shell::App& app, std::string_view id);

} // namespace pellwick
