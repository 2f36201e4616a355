// The menu service of the GTK shell: the standard roles as a Linux desktop has them.
#pragma once

#include "shell/menu.h"

namespace pellwick::gtk {

class GtkMenuFactory final : public shell::MenuFactory {
public:
    // "Maximize" for the window's zoom: the Linux desktops' word, and "Zoom" would read as the
    // page zoom of the View menu's Zoom In and Zoom Out.
    shell::Result<shell::StandardItem>
    standard_item(shell::StandardRole role, std::optional<std::string_view> app_name) override;
    // No Services menu, and no hiding of other applications or showing them all again.
    bool has_role(shell::StandardRole role) const override;
};

} // namespace pellwick::gtk
