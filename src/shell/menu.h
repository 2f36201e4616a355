// The menu bar as data. The core builds it (menu/build_menu) through the menu service's creation
// operations, which can fail; a backend only draws it and reports chosen command identifiers.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellwick::shell {

enum class StandardRole {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
};

// A shortcut: "Cmd" and one key character; the backend maps Cmd to the platform's primary
// modifier (Control on Linux).
struct Shortcut {
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
    char key = 0;
    std::string text; // as written: "Cmd+R"; for standard items the system's display form
    bool operator==(const Shortcut&) const = default;
};

// A further way to give a command where the desktop has one by convention (F5 for Reload on
// Linux): a key, named as the X keysym database names it ("F5", "KP_Add", "Left", "plus"), with
// modifiers ("primary" is Control on Linux), or a pointer button (8 back, 9 forward). Never shown.
struct AlsoKey {
    bool primary = false;
    bool shift = false;
    bool alt = false;
    std::string key;
    unsigned button = 0;
    bool operator==(const AlsoKey&) const = default;
};

struct CommandItem {
    std::string id;
    std::string label;
    std::optional<Shortcut> shortcut;
    bool enabled = true;
    std::vector<AlsoKey> also;
    bool operator==(const CommandItem&) const = default;
};
struct StandardItem {
    StandardRole role;
    std::string label; // as handed to the menu service: "&" marks a mnemonic, "&&" is "&"
    std::optional<Shortcut> shortcut;
    bool operator==(const StandardItem&) const = default;
};
struct Separator {
    bool operator==(const Separator&) const = default;
};
using MenuItem = std::variant<CommandItem, StandardItem, Separator>;

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
    bool enabled = true;
    bool operator==(const Submenu&) const = default;
};
struct MenuBar {
    std::vector<Submenu> submenus;
    bool operator==(const MenuBar&) const = default;
};

// A label as displayed: every single "&" removed, "&&" shown as "&".
[[nodiscard]] std::string display_label(std::string_view label);

// The labels of one menu (or of the bar's titles), each given a mnemonic, an "&" before the
// letter that opens or chooses it with the keyboard: the one it is handed with, else the first
// letter of a word, else any other letter or digit, never one another label of the list took
// (case aside). The displayed texts do not change. A label with no letter left gets none.
[[nodiscard]] std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels);

// The menu service's creation operations. The defaults build the data; a backend or a test may
// override one to refuse.
class MenuFactory {
public:
    virtual ~MenuFactory() = default;
    // Parses `shortcut` ("Cmd+" and one key character).
    virtual Result<CommandItem> command_item(std::string_view id, std::string_view label,
                                             std::optional<std::string_view> shortcut);
    // The role's default label (from the application's name where the role has one) and shortcut.
    virtual Result<StandardItem> standard_item(StandardRole role,
                                               std::optional<std::string_view> app_name);
    // Whether the platform has the role at all; the bar leaves out items of a role it lacks.
    virtual bool has_role(StandardRole) const { return true; }
    virtual Result<Separator> separator();
    virtual Result<Submenu> submenu(std::string_view title, std::vector<MenuItem> items);
    virtual Result<MenuBar> menu_bar(std::vector<Submenu> submenus);
};

} // namespace pellwick::shell
