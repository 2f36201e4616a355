/*
 * Turns constant tables of rows into the program's native menu bar. build_menu walks the menus
 * from left to right and their rows from top to bottom, has make_item create an item for each row
 * it keeps, and wraps each finished list in a submenu. Rows whose standard role the factory lacks
 * are left out, and separators are thinned to match, so the tables can list the full set for every
 * desktop. Command items carry only an identifier, which handle_menu_event receives when one is
 * chosen, and also_keys adds further keys by that same identifier.
 */
#include "menu/menu_bar.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pellwick {

namespace {

using shell::StandardRole;

// One row of a submenu.
struct Entry {
    enum class Kind { Command, Standard, Separator };
    Kind kind;
    std::string_view id = {};
    std::string_view label = {};
    std::optional<std::string_view> shortcut = std::nullopt;
    // Read only for Standard rows. The About default merely fills the field in Command and
    // Separator rows, so check kind before using it.
    StandardRole role = StandardRole::About;
};

constexpr Entry command(std::string_view id, std::string_view label,
                        std::optional<std::string_view> shortcut = std::nullopt) {
    return {Entry::Kind::Command, id, label, shortcut};
}
constexpr Entry standard(StandardRole role) {
    return {Entry::Kind::Standard, {}, {}, std::nullopt, role};
}
constexpr Entry SEPARATOR{Entry::Kind::Separator};

constexpr Entry APP_MENU[] = {
    standard(StandardRole::About),
    command(CHECK_UPDATES_ID, "Check for Updates\u2026"),
    SEPARATOR,
    command("go:/settings", "Settings\u2026", "Cmd+,"),
    SEPARATOR,
    standard(StandardRole::Services),
    SEPARATOR,
    standard(StandardRole::Hide),
    standard(StandardRole::HideOthers),
    standard(StandardRole::ShowAll),
    SEPARATOR,
    standard(StandardRole::Quit),
};
constexpr Entry FILE_MENU[] = {
    standard(StandardRole::CloseWindow),
};
constexpr Entry EDIT_MENU[] = {
    standard(StandardRole::Undo),      standard(StandardRole::Redo), SEPARATOR,
    standard(StandardRole::Cut),       standard(StandardRole::Copy), standard(StandardRole::Paste),
    standard(StandardRole::SelectAll),
};
constexpr Entry VIEW_MENU[] = {
    command(RELOAD_ID, "Reload", "Cmd+R"),          SEPARATOR,
    command(ZOOM_RESET_ID, "Actual Size", "Cmd+0"), command(ZOOM_IN_ID, "Zoom In", "Cmd+="),
    command(ZOOM_OUT_ID, "Zoom Out", "Cmd+-"),      SEPARATOR,
    standard(StandardRole::ToggleFullScreen),
};
// The path after "go:" has to be listed in APP_PATHS as well: classify_navigation answers
// OpenExternally for any other path of the site, so an item for an unlisted path would leave the
// window once the location is assigned.
constexpr Entry GO_MENU[] = {
    command(BACK_ID, "Back", "Cmd+["),
    command(FORWARD_ID, "Forward", "Cmd+]"),
    SEPARATOR,
    command("go:/apps", "Apps", "Cmd+1"),
    // The keyword research pages live under /research.
    command("go:/research", "Keywords", "Cmd+2"),
    command("go:/web", "Web", "Cmd+3"),
    command("go:/alerts", "Alerts", "Cmd+4"),
};
constexpr Entry WINDOW_MENU[] = {
    standard(StandardRole::Minimize),
    standard(StandardRole::Zoom),
};
constexpr Entry HELP_MENU[] = {
    command(HELP_SITE_ID, "Pellwick Website"),
    command(HELP_MAIL_ID, "Email Support"),
};

// The Linux desktop's own keys and buttons for the same commands, beside the bar's shortcuts:
// what a browser there answers to.
std::vector<shell::AlsoKey> also_keys(std::string_view id) {
    using shell::AlsoKey;
    // Compared by identifier, not by label, so a menu text can be reworded without losing its
    // keys.
    if (id == RELOAD_ID)
        return {AlsoKey{.key = "F5"}, AlsoKey{.primary = true, .shift = true, .key = "r"}};
    if (id == ZOOM_IN_ID)
        return {AlsoKey{.primary = true, .key = "plus"}, AlsoKey{.primary = true, .key = "KP_Add"}};
    if (id == ZOOM_OUT_ID)
        return {AlsoKey{.primary = true, .key = "KP_Subtract"}};
    if (id == BACK_ID)
        return {AlsoKey{.alt = true, .key = "Left"}, AlsoKey{.key = "Back"},
                AlsoKey{.key = {}, .button = 8}};
    if (id == FORWARD_ID)
        return {AlsoKey{.alt = true, .key = "Right"}, AlsoKey{.key = "Forward"},
                AlsoKey{.key = {}, .button = 9}};
    // Commands without extra keys, such as zoom-reset and the "go:" items, get an empty list and
    // keep just the shortcut from their row.
    return {};
}

shell::Result<shell::MenuItem> make_item(shell::MenuFactory& factory, const Entry& entry,
                                         std::optional<std::string_view> app_name) {
    switch (entry.kind) {
    case Entry::Kind::Command: {
        auto item = factory.command_item(entry.id, entry.label, entry.shortcut);
        if (!item)
            return shell::fail(item.error());
        return shell::MenuItem(std::move(*item));
    }
    case Entry::Kind::Standard: {
        auto item = factory.standard_item(entry.role, app_name);
        if (!item)
            return shell::fail(item.error());
        return shell::MenuItem(std::move(*item));
    }
    case Entry::Kind::Separator: {
        auto item = factory.separator();
        if (!item)
            return shell::fail(item.error());
        return shell::MenuItem(*item);
    }
    }
    // Reached only if kind holds a value outside the enumerators. It gives the function a result
    // on every path.
    return shell::fail(shell::Error::invalid("unknown menu entry"));
}

} // namespace

shell::Result<shell::MenuBar> build_menu(shell::App& app) {
    shell::MenuFactory& factory = app.menu_factory();
    const std::optional<std::string> name = app.app_name();
    // A view into the local name, which therefore has to live until the last make_item call below.
    // With no name, standard items are created with nullopt.
    const std::optional<std::string_view> app_name =
        name ? std::optional<std::string_view>(*name) : std::nullopt;

    const std::array<std::pair<std::string_view, std::span<const Entry>>, 7> menus{{
        {app.config().product_name, APP_MENU},
        {"File", FILE_MENU},
        {"Edit", EDIT_MENU},
        {"View", VIEW_MENU},
        {"Go", GO_MENU},
        {"Window", WINDOW_MENU},
        {"Help", HELP_MENU},
    }};

    std::vector<shell::Submenu> submenus;
    submenus.reserve(menus.size());
    for (const auto& [title, entries] : menus) {
        std::vector<shell::MenuItem> items;
        items.reserve(entries.size());
        for (const Entry& entry : entries) {
            // Missing roles are skipped before separators are judged, so the separator check sees
            // only what was really added. Without Services, the app menu has a separator after
            // Settings, skips Services, then drops the next separator because the last item is
            // already one, and goes on with Hide.
            if (entry.kind == Entry::Kind::Standard && !factory.has_role(entry.role))
                continue;
            // Without the items it set apart, a separator would begin a menu or follow another.
            if (entry.kind == Entry::Kind::Separator &&
                (items.empty() || std::holds_alternative<shell::Separator>(items.back())))
                continue;
            auto item = make_item(factory, entry, app_name);
            if (!item)
                return shell::fail(item.error());
            // Only command items have extra keys; for the other alternatives get_if yields null.
            // This must come before the push_back, which moves the item away.
            if (auto* command = std::get_if<shell::CommandItem>(&*item))
                command->also = also_keys(command->id);
            items.push_back(std::move(*item));
        }
        // The check in the loop can't know whether anything follows a separator. Without
        // ToggleFullScreen, for example, the View menu would end in one. A single pop is enough,
        // since two separators never stand next to each other in items.
        if (!items.empty() && std::holds_alternative<shell::Separator>(items.back()))
            items.pop_back();
        auto submenu = factory.submenu(title, std::move(items));
        if (!submenu)
            return shell::fail(submenu.error());
        submenus.push_back(std::move(*submenu));
    }
    return factory.menu_bar(std::move(submenus));
}

} // namespace pellwick
