#include "menu/commands.h"

namespace pellwick {

std::string navigate_script(std::string_view) { return {}; }
void handle_menu_event(shell::App&, std::string_view) {}

} // namespace pellwick
