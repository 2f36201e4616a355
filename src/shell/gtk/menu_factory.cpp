/*
 * Takes each standard menu item from the base factory and relabels Zoom alone, leaving a failed
 * result untouched; the roles that has_role denies are macOS application-menu commands.
 */
#include "shell/gtk/menu_factory.h"

namespace pellwick::gtk {

using shell::StandardRole;

shell::Result<shell::StandardItem>
GtkMenuFactory::standard_item(StandardRole role, std::optional<std::string_view> app_name) {
    auto item = MenuFactory::standard_item(role, app_name);
    if (item && role == StandardRole::Zoom)
        item->label = "Ma&ximize";
    return item;
}

bool GtkMenuFactory::has_role(StandardRole role) const {
    return role != StandardRole::Services && role != StandardRole::HideOthers &&
           role != StandardRole::ShowAll;
}

} // namespace pellwick::gtk
