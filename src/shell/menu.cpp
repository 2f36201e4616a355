/*
 * Builds the portable menu model as plain values, with the labels and shortcuts of the standard
 * roles taken from one table. Labels stay in marked form inside the model, where a single "&" is a
 * mnemonic marker and "&&" a literal ampersand. display_label removes that marking when a menu is
 * drawn, so text inserted into a label has to be escaped first, as standard_item does with the
 * application's name.
 */
#include "shell/menu.h"

#include <array>

namespace pellwick::shell {

namespace {

struct RoleDefaults {
    StandardRole role;
    std::string_view label;    // with mnemonic markers, as the service keeps them
    bool with_app_name;        // label is the word, a space and the application's name
    std::string_view shortcut; // the system's display form; empty for none
    char key;
    bool shift, option, control;
};

// standard_item searches this by role and takes the first match. A row with an empty shortcut text
// yields an item without a shortcut, whatever its key and flags say; the command modifier is
// implied for the others.
constexpr std::array ROLE_DEFAULTS{
    RoleDefaults{StandardRole::About, "About", true, "", 0, false, false, false},
    RoleDefaults{StandardRole::Services, "Services", false, "", 0, false, false, false},
    RoleDefaults{StandardRole::Hide, "Hide", true, "Command-H", 'h', false, false, false},
    RoleDefaults{StandardRole::HideOthers, "Hide Others", false, "Option-Command-H", 'h', false,
                 true, false},
    RoleDefaults{StandardRole::ShowAll, "Show All", false, "", 0, false, false, false},
    RoleDefaults{StandardRole::Quit, "Quit", true, "Command-Q", 'q', false, false, false},
    RoleDefaults{StandardRole::CloseWindow, "C&lose Window", false, "Command-W", 'w', false, false,
                 false},
    RoleDefaults{StandardRole::Undo, "Undo", false, "Command-Z", 'z', false, false, false},
    RoleDefaults{StandardRole::Redo, "Redo", false, "Shift-Command-Z", 'z', true, false, false},
    RoleDefaults{StandardRole::Cut, "Cu&t", false, "Command-X", 'x', false, false, false},
    RoleDefaults{StandardRole::Copy, "&Copy", false, "Command-C", 'c', false, false, false},
    RoleDefaults{StandardRole::Paste, "&Paste", false, "Command-V", 'v', false, false, false},
    RoleDefaults{StandardRole::SelectAll, "Select &All", false, "Command-A", 'a', false, false,
                 false},
    RoleDefaults{StandardRole::ToggleFullScreen, "Toggle Full Screen", false, "Control-Command-F",
                 'f', false, false, true},
    RoleDefaults{StandardRole::Minimize, "&Minimize", false, "Command-M", 'm', false, false, false},
    RoleDefaults{StandardRole::Zoom, "Zoom", false, "", 0, false, false, false},
};

// Returns a view into the argument, so it is valid only as long as that text. Blank input gives an
// empty view; for " Ab " first is 1 and the last match 2, giving length 2.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

} // namespace

// "C&lose Window" becomes "Close Window" and "R&&D" becomes "R&D". A lone "&" at the very end is
// dropped.
std::string display_label(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '&') {
            if (i + 1 < label.size() && label[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += label[i];
    }
    return out;
}

// Accepts exactly "Cmd+" and one byte, five in total: "Cmd+S" gives key 'S' with its case kept,
// while "Cmd+Shift+S" and "Cmd+" are errors. Without a shortcut the item is still valid.
Result<CommandItem> MenuFactory::command_item(std::string_view id, std::string_view label,
                                              std::optional<std::string_view> shortcut) {
    CommandItem item{std::string(id), std::string(label), std::nullopt, true};
    if (shortcut) {
        constexpr std::string_view prefix = "Cmd+";
        if (shortcut->size() != prefix.size() + 1 || !shortcut->starts_with(prefix))
            return fail(Error::invalid("unsupported shortcut: " + std::string(*shortcut)));
        item.shortcut =
            Shortcut{true, false, false, false, shortcut->back(), std::string(*shortcut)};
    }
    return item;
}

// For Quit, the name " R&D " gives the label "Quit R&&D", which display_label shows as "Quit R&D".
// A missing or blank name leaves the bare word, with no trailing space.
Result<StandardItem> MenuFactory::standard_item(StandardRole role,
                                                std::optional<std::string_view> app_name) {
    for (const auto& d : ROLE_DEFAULTS) {
        if (d.role != role)
            continue;
        StandardItem item{role, std::string(d.label), std::nullopt};
        std::string_view name = app_name ? trim(*app_name) : std::string_view{};
        if (d.with_app_name && !name.empty()) {
            item.label += ' ';
            // The service strips single "&" as mnemonic markers; double them to keep them.
            for (char c : name) {
                item.label += c;
                if (c == '&')
                    item.label += '&';
            }
        }
        if (!d.shortcut.empty())
            item.shortcut =
                Shortcut{true, d.shift, d.option, d.control, d.key, std::string(d.shortcut)};
        return item;
    }
    // Reached only for a role that has no row in the table, so a new role needs one there.
    return fail(Error::invalid("unknown standard role"));
}

Result<Separator> MenuFactory::separator() {
    return Separator{};
}

Result<Submenu> MenuFactory::submenu(std::string_view title, std::vector<MenuItem> items) {
    return Submenu{std::string(title), std::move(items), true};
}

// An empty list is accepted; the GTK window then draws no bar at all.
Result<MenuBar> MenuFactory::menu_bar(std::vector<Submenu> submenus) {
    return MenuBar{std::move(submenus)};
}

} // namespace pellwick::shell
