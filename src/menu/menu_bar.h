// The menu bar as data: seven submenus with the program's command items and the standard items.
#pragma once

#include "shell/app.h"
#include "shell/menu.h"

namespace pellwick {

// Builds the bar through the app's menu factory; the first creation failure is returned.
[[nodiscard]] shell::Result<shell::MenuBar> build_menu(shell::App& app);

} // namespace pellwick
