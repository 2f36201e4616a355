#include "menu/menu_bar.h"

namespace pellwick {

shell::Result<shell::MenuBar> build_menu(shell::App&) { return shell::MenuBar{}; }

} // namespace pellwick
