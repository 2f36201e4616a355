/*
 * Builds menu bars against the fake shell and compares their contents with literal tables. Bars
 * come either from build_application, which goes through the whole start-up, or from build_menu on
 * a FakeApp that a test has set up itself with a name or a menu factory. Helpers flatten the
 * nested submenus into flat lists of strings, so that a mismatch shows the differing entry in
 * plain text. Two factories derived from shell::MenuFactory steer the build: one denies having
 * certain roles, the other records creations and can refuse one of them. The recorded order and
 * the order read back from a finished bar use the same wording, which makes them directly
 * comparable.
 */
#include "main/startup.h"
#include "menu/menu_bar.h"
#include "support/fake_shell.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using shell::CommandItem;
using shell::MenuBar;
using shell::MenuItem;
using shell::Separator;
using shell::StandardItem;
using shell::StandardRole;
using testing::FakeApp;
using testing::FakeBackend;

// Expected tables, recorded creations and failure traces all spell a role through these names, so
// renaming one here means changing the literals that contain it.
std::string role_name(StandardRole role) {
    switch (role) {
    case StandardRole::About:
        return "About";
    case StandardRole::Services:
        return "Services";
    case StandardRole::Hide:
        return "Hide";
    case StandardRole::HideOthers:
        return "HideOthers";
    case StandardRole::ShowAll:
        return "ShowAll";
    case StandardRole::Quit:
        return "Quit";
    case StandardRole::CloseWindow:
        return "CloseWindow";
    case StandardRole::Undo:
        return "Undo";
    case StandardRole::Redo:
        return "Redo";
    case StandardRole::Cut:
        return "Cut";
    case StandardRole::Copy:
        return "Copy";
    case StandardRole::Paste:
        return "Paste";
    case StandardRole::SelectAll:
        return "SelectAll";
    case StandardRole::ToggleFullScreen:
        return "ToggleFullScreen";
    case StandardRole::Minimize:
        return "Minimize";
    case StandardRole::Zoom:
        return "Zoom";
    }
    // Reached only by a value that none of the cases names; a role added to the enum without a
    // case would show up as "?" in the compared lines.
    return "?";
}

// One line per item: "menu | kind | identifier or role | displayed label | shortcut text".
std::vector<std::string> describe(const MenuBar& bar) {
    std::vector<std::string> lines;
    for (const auto& submenu : bar.submenus) {
        // EXPECT is used throughout because the ASSERT macros return without a value and cannot
        // stand in a function that returns a vector. A disabled submenu is therefore reported and
        // its lines are still collected.
        EXPECT_TRUE(submenu.enabled) << submenu.title;
        for (const MenuItem& item : submenu.items) {
            std::string line = submenu.title + " | ";
            if (const auto* command = std::get_if<CommandItem>(&item)) {
                EXPECT_TRUE(command->enabled) << command->id;
                // An item without a shortcut still gets the last column, left empty, so its line
                // ends in " | ".
                line += "command | " + command->id + " | " + command->label + " | " +
                        (command->shortcut ? command->shortcut->text : "");
                if (command->shortcut) {
                    // "Cmd" and one key, no other modifier ("Cmd+=" is "=" without Shift).
                    const auto& s = *command->shortcut;
                    EXPECT_TRUE(s.command && !s.shift && !s.option && !s.control) << s.text;
                    // The key must be the last character of the text: "Cmd+," has the key ",", and
                    // "Cmd+-" has "-".
                    EXPECT_EQ(s.key, s.text.back()) << s.text;
                }
            } else if (const auto* standard = std::get_if<StandardItem>(&item)) {
                // A standard label is held in the form meant for the menu service, where "&&"
                // stands for "&", so display_label turns it into the text a user sees before it is
                // compared.
                line += "standard | " + role_name(standard->role) + " | " +
                        shell::display_label(standard->label) + " | " +
                        (standard->shortcut ? standard->shortcut->text : "");
            } else {
                // A separator has neither label nor shortcut, so its line stops after the second
                // column, as in "Pellwick | separator".
                line += "separator";
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::vector<std::string> titles(const MenuBar& bar) {
    std::vector<std::string> out;
    for (const auto& submenu : bar.submenus)
        out.push_back(submenu.title);
    return out;
}

// Pins texts, identifiers, shortcuts and order all at once: any change to the menu table has to be
// repeated in the list below.
TEST(MenuBar, TheWholeBarIsInstalledAtStart) {
    // The bar is read by reference through the fake application, so both the backend and the build
    // result stay in scope until the last comparison.
    FakeBackend backend;
    auto app = build_application(backend);
    ASSERT_TRUE(app) << app.error().message;
    const MenuBar& bar = backend.app->menu_bar();

    EXPECT_EQ(titles(bar), (std::vector<std::string>{"Pellwick", "File", "Edit", "View", "Go",
                                                     "Window", "Help"}));
    // The ellipsis is the one character U+2026, spelled out in bytes here.
    const std::vector<std::string> expected{
        "Pellwick | standard | About | About Pellwick | ",
        "Pellwick | command | check-updates | Check for Updates\xE2\x80\xA6 | ",
        "Pellwick | separator",
        "Pellwick | command | go:/settings | Settings\xE2\x80\xA6 | Cmd+,",
        "Pellwick | separator",
        "Pellwick | standard | Services | Services | ",
        "Pellwick | separator",
        "Pellwick | standard | Hide | Hide Pellwick | Command-H",
        "Pellwick | standard | HideOthers | Hide Others | Option-Command-H",
        "Pellwick | standard | ShowAll | Show All | ",
        "Pellwick | separator",
        "Pellwick | standard | Quit | Quit Pellwick | Command-Q",
        "File | standard | CloseWindow | Close Window | Command-W",
        "Edit | standard | Undo | Undo | Command-Z",
        "Edit | standard | Redo | Redo | Shift-Command-Z",
        "Edit | separator",
        "Edit | standard | Cut | Cut | Command-X",
        "Edit | standard | Copy | Copy | Command-C",
        "Edit | standard | Paste | Paste | Command-V",
        "Edit | standard | SelectAll | Select All | Command-A",
        "View | command | reload | Reload | Cmd+R",
        "View | separator",
        "View | command | zoom-reset | Actual Size | Cmd+0",
        "View | command | zoom-in | Zoom In | Cmd+=",
        "View | command | zoom-out | Zoom Out | Cmd+-",
        "View | separator",
        "View | standard | ToggleFullScreen | Toggle Full Screen | Control-Command-F",
        "Go | command | back | Back | Cmd+[",
        "Go | command | forward | Forward | Cmd+]",
        "Go | separator",
        "Go | command | go:/apps | Apps | Cmd+1",
        "Go | command | go:/research | Keywords | Cmd+2",
        "Go | command | go:/web | Web | Cmd+3",
        "Go | command | go:/alerts | Alerts | Cmd+4",
        "Window | standard | Minimize | Minimize | Command-M",
        "Window | standard | Zoom | Zoom | ",
        "Help | command | help-site | Pellwick Website | ",
        "Help | command | help-mail | Email Support | ",
    };
    EXPECT_EQ(describe(bar), expected);
}

TEST(MenuBar, EveryMenuAndItemGetsAMnemonicOfItsOwnAndKeepsItsText) {
    // Letters are matched without regard to case, and existing markers are collected before new
    // ones are given out. In the first row "&Copy" and "Cu&t" hold c and t, so "Cut" falls back to
    // u and "Cancel" to a. In the second, z is gone after "Zoom In", and "Zoom Out" takes the O
    // that begins its second word. In the third, P is used up by the first label, "P" has nothing
    // else to offer, and "p1" takes the digit.
    struct Case {
        std::vector<std::string> labels, marked;
    } cases[] = {
        // First letters of words first, then any other letter; the markers a label came with
        // stay and their letters are taken.
        {{"Cut", "&Copy", "Cu&t", "Cancel"}, {"C&ut", "&Copy", "Cu&t", "C&ancel"}},
        {{"Zoom In", "Zoom Out", "Actual Size"}, {"&Zoom In", "Zoom &Out", "&Actual Size"}},
        // A literal "&" is no marker; a label with no letter left gets none.
        {{"Pell && Co", "P", "p1"}, {"&Pell && Co", "P", "p&1"}},
        {{"â¦", "Settingsâ¦"}, {"â¦", "&Settingsâ¦"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::with_mnemonics(c.labels), c.marked);

    // The bar as built: unique letters within each menu and among the titles, same texts.
    FakeBackend backend;
    auto app = build_application(backend);
    ASSERT_TRUE(app) << app.error().message;
    const MenuBar& bar = backend.app->menu_bar();
    // Marks one group of labels and verifies it as a whole. The set of used letters starts empty
    // on each call, so two different menus may share a letter while two items of one menu may not.
    auto check = [](const std::vector<std::string>& labels, const std::string& where) {
        const auto marked = shell::with_mnemonics(labels);
        std::string letters;
        for (size_t i = 0; i < labels.size(); ++i) {
            // Adding a marker must not alter what is displayed, so both forms are reduced to their
            // displayed text before they are compared.
            EXPECT_EQ(shell::display_label(marked[i]), shell::display_label(labels[i])) << where;
            size_t at = marked[i].find('&');
            // Steps over doubled ampersands to reach the real marker: an "&" followed by another
            // is a literal one, and the search resumes two characters later, behind the pair.
            while (at != std::string::npos && marked[i][at + 1] == '&')
                at = marked[i].find('&', at + 2);
            // Stricter than the table above, where a label may end up unmarked: in the real bar
            // each label has to get a letter. A failure leaves only this lambda, so the remaining
            // menus are still checked.
            ASSERT_NE(at, std::string::npos) << where << ": " << labels[i];
            // Lower case makes "S" and "s" count as the same letter, as with_mnemonics treats
            // them.
            const char letter = char(std::tolower(marked[i][at + 1]));
            EXPECT_EQ(letters.find(letter), std::string::npos) << where << ": " << marked[i];
            letters += letter;
        }
    };
    check(titles(bar), "the bar");
    for (const auto& submenu : bar.submenus) {
        std::vector<std::string> labels;
        for (const MenuItem& item : submenu.items) {
            // Separators match neither branch and are skipped, since they have no label to mark.
            if (const auto* command = std::get_if<CommandItem>(&item))
                labels.push_back(command->label);
            else if (const auto* standard = std::get_if<StandardItem>(&item))
                labels.push_back(standard->label);
        }
        check(labels, submenu.title);
    }
}

// Feeds different application names to build_menu and reads the raw labels, without display_label,
// so that the doubling of "&" stays visible.
TEST(MenuBar, StandardLabelsCarryTheApplicationName) {
    struct Row {
        // The name as the application reports it; nullopt stands for no name at all, which must
        // give the same labels as an empty one.
        std::optional<std::string> name;
        const char* about; // as handed to the menu service, "&&" standing for "&"
        const char* hide;
        const char* quit;
    } rows[] = {
        // Trimmed, and an "&" doubled so that the service does not take it for a mnemonic.
        {" \tPell & Co\n ", "About Pell && Co", "Hide Pell && Co", "Quit Pell && Co"},
        // No name, or only white space: the role's word alone.
        {std::nullopt, "About", "Hide", "Quit"},
        {"", "About", "Hide", "Quit"},
        {"  \t ", "About", "Hide", "Quit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.about);
        FakeApp app(shell::Builder{}, config::make_config(),
                    std::make_unique<shell::MenuFactory>());
        // Has to be set before build_menu, which puts the name into the labels while it creates
        // the items.
        app.name = row.name;
        auto bar = build_menu(app);
        ASSERT_TRUE(bar) << bar.error().message;
        // The application menu keeps the product name whatever the system reports.
        EXPECT_EQ(bar->submenus.at(0).title, "Pellwick");

        // Collects the standard items of the first menu in order. Commands and separators are
        // passed over, and the three labels without a name must be the same in each row.
        std::vector<std::string> named;
        for (const auto& item : bar->submenus.at(0).items)
            if (const auto* standard = std::get_if<StandardItem>(&item))
                named.push_back(standard->label);
        EXPECT_EQ(named, (std::vector<std::string>{row.about, "Services", row.hide, "Hide Others",
                                                   "Show All", row.quit}));
    }
}

// A platform without some of the standard roles.
class LackingFactory : public shell::MenuFactory {
public:
    explicit LackingFactory(std::vector<StandardRole> lacking) : m_lacking(std::move(lacking)) {}
    // A role counts as present unless it is listed, so an empty list describes a platform with all
    // of them.
    bool has_role(StandardRole role) const override {
        return std::ranges::find(m_lacking, role) == m_lacking.end();
    }

private:
    std::vector<StandardRole> m_lacking;
};

// Removing items can leave separators side by side or at an edge. Without Services, the separators
// around it would meet between go:/settings and Hide, and one remains. Without Quit, the separator
// before it would end the menu, and it goes too.
TEST(MenuBar, ItemsOfRolesThePlatformLacksAreLeftOutWithTheirSeparators) {
    using enum StandardRole;
    struct Row {
        std::vector<StandardRole> lacking;
        std::vector<std::string> app_menu; // roles and identifiers, "-" for a separator
    } rows[] = {
        // Linux: no Services menu, no hiding of other applications.
        {{Services, HideOthers, ShowAll},
         {"About", "check-updates", "-", "go:/settings", "-", "Hide", "-", "Quit"}},
        // No separator begins or ends a menu.
        {{About, Quit},
         {"check-updates", "-", "go:/settings", "-", "Services", "-", "Hide", "HideOthers",
          "ShowAll"}},
        {{},
         {"About", "check-updates", "-", "go:/settings", "-", "Services", "-", "Hide", "HideOthers",
          "ShowAll", "-", "Quit"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app_menu.front());
        FakeApp app(shell::Builder{}, config::make_config(),
                    std::make_unique<LackingFactory>(row.lacking));
        auto bar = build_menu(app);
        ASSERT_TRUE(bar) << bar.error().message;
        std::vector<std::string> items;
        for (const auto& item : bar->submenus.at(0).items) {
            if (const auto* standard = std::get_if<StandardItem>(&item))
                items.push_back(role_name(standard->role));
            else if (const auto* command = std::get_if<CommandItem>(&item))
                items.push_back(command->id);
            else
                items.push_back("-");
        }
        EXPECT_EQ(items, row.app_menu);
        // The roles removed here all belong to the first menu, which keeps other items, so the
        // number of menus does not change.
        EXPECT_EQ(bar->submenus.size(), 7u);
    }
}

// Counts every creation and refuses the `fail_at`-th (1-based; 0 refuses none).
class CountingFactory : public shell::MenuFactory {
public:
    explicit CountingFactory(size_t fail_at) : m_fail_at(fail_at) {}

    // Like the other overrides, records the request first and then either refuses or hands over to
    // the base class, so that an accepted creation yields the same item as the ordinary factory.
    shell::Result<CommandItem> command_item(std::string_view id, std::string_view label,
                                            std::optional<std::string_view> shortcut) override {
        if (auto refused = step("command " + std::string(id)))
            return shell::fail(*refused);
        return MenuFactory::command_item(id, label, shortcut);
    }
    shell::Result<StandardItem> standard_item(StandardRole role,
                                              std::optional<std::string_view> name) override {
        // Only the role is recorded, not the application name, because creation_order has just the
        // role to compare with.
        if (auto refused = step("standard " + role_name(role)))
            return shell::fail(*refused);
        return MenuFactory::standard_item(role, name);
    }
    shell::Result<Separator> separator() override {
        if (auto refused = step("separator"))
            return shell::fail(*refused);
        return MenuFactory::separator();
    }
    shell::Result<shell::Submenu> submenu(std::string_view title,
                                          std::vector<MenuItem> items) override {
        if (auto refused = step("submenu " + std::string(title)))
            return shell::fail(*refused);
        return MenuFactory::submenu(title, std::move(items));
    }
    shell::Result<MenuBar> menu_bar(std::vector<shell::Submenu> submenus) override {
        if (auto refused = step("bar"))
            return shell::fail(*refused);
        return MenuFactory::menu_bar(std::move(submenus));
    }

    // Includes the refused request as its last entry; tests read it after the build through a
    // reference they kept.
    std::vector<std::string> calls;

private:
    // Returns the error to pass on, or nullopt to go ahead. The call is stored before the
    // comparison, so the size is the 1-based number of the current creation: with a limit of 3,
    // the third call finds three entries and yields "creation 3 refused". A limit of 0 never
    // matches, as the size is at least 1 by then.
    std::optional<shell::Error> step(std::string call) {
        calls.push_back(std::move(call));
        if (calls.size() != m_fail_at)
            return std::nullopt;
        return shell::Error::platform("creation " + std::to_string(calls.size()) + " refused");
    }
    size_t m_fail_at;
};

// Each submenu is created after its items, in table order; the bar comes last.
std::vector<std::string> creation_order(const MenuBar& bar) {
    std::vector<std::string> order;
    for (const auto& submenu : bar.submenus) {
        for (const MenuItem& item : submenu.items) {
            if (const auto* command = std::get_if<CommandItem>(&item))
                order.push_back("command " + command->id);
            else if (const auto* standard = std::get_if<StandardItem>(&item))
                order.push_back("standard " + role_name(standard->role));
            else
                order.push_back("separator");
        }
        // Stands after the items because a submenu is created from a finished list of them.
        order.push_back("submenu " + submenu.title);
    }
    order.push_back("bar");
    return order;
}

// A first run without refusals establishes the full sequence; then the build is repeated once for
// each position in it, with exactly that creation refused.
TEST(MenuBar, CreatesInTableOrderAndStopsAtTheFirstRefusal) {
    auto factory = std::make_unique<CountingFactory>(0);
    // The reference is taken before the pointer is moved into the application. Moving hands over
    // ownership but leaves the object where it is, so its calls stay readable as long as the
    // application lives.
    CountingFactory& all = *factory;
    FakeApp complete(shell::Builder{}, config::make_config(), std::move(factory));
    auto bar = build_menu(complete);
    ASSERT_TRUE(bar);
    const std::vector<std::string> order = creation_order(*bar);
    // The order derived from the finished bar must equal the recorded one, so a creation whose
    // result was left out of the bar would fail here as well.
    EXPECT_EQ(all.calls, order);

    // Counts from 1 to match the factory's numbering; the last round refuses the bar itself, after
    // all submenus have been created.
    for (size_t n = 1; n <= order.size(); ++n) {
        SCOPED_TRACE(order[n - 1]);
        auto refusing = std::make_unique<CountingFactory>(n);
        CountingFactory& counted = *refusing;
        // A new factory and application for each round, since the count of creations must start
        // from zero.
        FakeApp app(shell::Builder{}, config::make_config(), std::move(refusing));
        auto result = build_menu(app);
        ASSERT_FALSE(result);
        // The message carries the number of the refused creation, which proves that build_menu
        // passes on the factory's own error and not a later or general one.
        EXPECT_EQ(result.error().message, "creation " + std::to_string(n) + " refused");
        // Nothing is created after the refusal.
        EXPECT_EQ(counted.calls.size(), n);
    }
}

// Covers the path through build_application, where the error must come out unchanged instead of
// leaving an application without a menu.
TEST(MenuBar, ARefusedCreationFailsTheBuild) {
    FakeBackend backend;
    // Handed over before the build, which takes its factory from the backend. In table order the
    // fifth creation is the separator after go:/settings, so the refusal strikes in the middle of
    // the first menu.
    backend.menu_factory = std::make_unique<CountingFactory>(5);
    auto app = build_application(backend);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message, "creation 5 refused");
}

} // namespace
} // namespace pellwick
