/*
 * Builds menu items as plain values and works out the "&" markers in their labels. The factory's
 * standard items come from a constant table, joined with the application's name where the role
 * takes one, while command items carry the caller's label and a checked shortcut. Two free
 * functions handle the markers: one strips them for display, the other adds them across a whole
 * list of labels. No state is kept between calls.
 */
#include "shell/menu.h"

#include <array>

namespace pellwick::shell {

namespace {

// One row of the table below. Command has no column because standard_item sets it for each
// shortcut it makes.
struct RoleDefaults {
    StandardRole role;
    std::string_view label;    // with mnemonic markers, as the service keeps them
    bool with_app_name;        // label is the word, a space and the application's name
    // Also decides whether the item gets a shortcut: when this is empty, the key and modifiers
    // beside it are not read. Otherwise they must say the same as the text, since both are copied
    // out.
    std::string_view shortcut; // the system's display form; empty for none
    char key;
    bool shift, option, control;
};

// Searched by role, so the order of rows is free, but a role without a row makes standard_item
// fail.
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

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    // The last position exists because a first one was found. For " Ab " they are 1 and 2, giving
    // a length of 2. The result views the caller's characters and must not outlive them.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

} // namespace

std::string display_label(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '&') {
            // "R&&D" becomes "R&D", "Cu&t" becomes "Cut", and a lone "&" at the end is dropped.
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

// Works in two passes: letters already marked anywhere in the list are reserved first, then
// unmarked labels choose in list order. Given "Cut" and "&Copy", "c" is reserved before "Cut"
// chooses, so the result is "C&ut" and "&Copy".
std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels) {
    auto fold = [](char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    auto keyable = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The marker a label already carries: the index of its letter, or npos.
    auto marked = [](std::string_view label) {
        for (size_t i = 0; i + 1 < label.size(); ++i) {
            if (label[i] != '&')
                continue;
            if (label[i + 1] != '&')
                return i + 1;
            // Steps over the second "&" of a pair, which would otherwise be taken for a marker of
            // the letter after it.
            ++i;
        }
        return std::string_view::npos;
    };
    std::string used;
    for (const auto& label : labels)
        if (size_t at = marked(label); at != std::string_view::npos && keyable(label[at]))
            used += fold(label[at]);
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (const auto& label : labels) {
        // A label that came with a marker stays as it is, even if another label carries the same
        // letter.
        if (marked(label) != std::string_view::npos) {
            out.push_back(label);
            continue;
        }
        // Candidates in order of preference: words' first letters, then the rest.
        std::vector<size_t> firsts, rest;
        for (size_t i = 0; i < label.size(); ++i) {
            if (!keyable(label[i]))
                continue;
            // Only a space starts a new word: in "Zoom In" the order tried is Z, I, o, o, m, n.
            const bool starts_word = i == 0 || label[i - 1] == ' ';
            (starts_word ? firsts : rest).push_back(i);
        }
        firsts.insert(firsts.end(), rest.begin(), rest.end());
        std::string result = label;
        for (size_t at : firsts) {
            if (used.find(fold(label[at])) != std::string::npos)
                continue;
            used += fold(label[at]);
            // The position is that of a letter or digit, so the new marker never splits an "&&"
            // pair.
            result.insert(at, 1, '&');
            break;
        }
        out.push_back(std::move(result));
    }
    return out;
}

Result<CommandItem> MenuFactory::command_item(std::string_view id, std::string_view label,
                                              std::optional<std::string_view> shortcut) {
    CommandItem item{std::string(id), std::string(label), std::nullopt, true, {}};
    if (shortcut) {
        constexpr std::string_view prefix = "Cmd+";
        // The length is counted in bytes, so the key is a single byte: "Cmd+R" has five and
        // passes, while "Cmd+", "Cmd+F5" and an empty string are refused. No shortcut at all is
        // valid. The key keeps its case, unlike the lowercase keys of the table.
        if (shortcut->size() != prefix.size() + 1 || !shortcut->starts_with(prefix))
            return fail(Error::invalid("unsupported shortcut: " + std::string(*shortcut)));
        item.shortcut =
            Shortcut{true, false, false, false, shortcut->back(), std::string(*shortcut)};
    }
    return item;
}

Result<StandardItem> MenuFactory::standard_item(StandardRole role,
                                                std::optional<std::string_view> app_name) {
    for (const auto& d : ROLE_DEFAULTS) {
        if (d.role != role)
            continue;
        StandardItem item{role, std::string(d.label), std::nullopt};
        std::string_view name = app_name ? trim(*app_name) : std::string_view{};
        // A missing or blank name leaves the bare word, such as "About", without a trailing space.
        if (d.with_app_name && !name.empty()) {
            item.label += ' ';
            // The service strips single "&" as mnemonic markers; double them to keep them.
            for (char c : name) {
                // A name "R&D" gives "About R&&D", which display_label turns back into "About
                // R&D".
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
    return fail(Error::invalid("unknown standard role"));
}

Result<Separator> MenuFactory::separator() {
    return Separator{};
}

// The title and items go in as given. Mnemonics are not added here, because with_mnemonics needs
// all labels of a list at once to keep their letters apart.
Result<Submenu> MenuFactory::submenu(std::string_view title, std::vector<MenuItem> items) {
    return Submenu{std::string(title), std::move(items), true};
}

Result<MenuBar> MenuFactory::menu_bar(std::vector<Submenu> submenus) {
    return MenuBar{std::move(submenus)};
}

} // namespace pellwick::shell
