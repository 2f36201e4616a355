// The menu bar as data: seven submenus with the program's command items and the standard items.
#pragma once

#include "shell/app.h"
#include "shell/menu.h"

#include <string_view>

namespace pellwick {

// Identifiers of the program's command items: the contract between the bar and
// handle_menu_event. A "go:" identifier names an in-app path of the site after the prefix.
inline constexpr std::string_view GO_PREFIX = "go:";
inline constexpr std::string_view CHECK_UPDATES_ID = "check-updates";
inline constexpr std::string_view RELOAD_ID = "reload";
inline constexpr std::string_view ZOOM_RESET_ID = "zoom-reset";
inline constexpr std::string_view ZOOM_IN_ID = "zoom-in";
inline constexpr std::string_view ZOOM_OUT_ID = "zoom-out";
inline constexpr std::string_view BACK_ID = "back";
inline constexpr std::string_view FORWARD_ID = "forward";
inline constexpr std::string_view HELP_SITE_ID = "help-site";
inline constexpr std::string_view HELP_MAIL_ID = "help-mail";

// Main thread, once, while the shell is built. Builds the bar through the app's menu factory and
// returns the first creation failure at once.
[[nodiscard]] shell::Result<shell::MenuBar> build_menu(shell::App& app);

} // namespace pellwick
