// The main window under a window manager (openbox): the menu bar drawn from the core's model, its
// shortcuts, closing and bringing the window back, drag regions, URLs opened by the desktop, and
// quitting.
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"
#include "shell/dialogs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pellwick::itest {
namespace {

// Runs the real program inside the test process and checks what the desktop, the drawn widgets and
// the saved state show of it. Most tests build a Program and pass its run a body that acts through
// xdotool, the menu, a fake desktop or a second launch, then polls with eventually until the
// result appears. Widgets are read inside on_main, and what it captured is used right after it
// returns. Tests that need pages start a site server before the Program. Keys go to whichever
// window has the focus, so a body waits for focused before it sends any.
const std::string SITE = "http://localhost:3100";

// Registers every route before start. The three pages have their own path as title, and /login
// answers with a bare 200. Tests that need other page content register their own routes instead.
void serve_site(SiteServer& site) {
    site.routes().Get("/login", status(200));
    for (const char* path : {"/apps", "/research", "/auth/confirm"})
        site.routes().Get(path, html(std::string("<!DOCTYPE html><title>") + path + "</title>"));
    site.start();
}

// An unknown focus state counts as not focused, so this can be polled while the window is still
// coming up.
bool focused(Program& program) {
    auto value = program.window()->is_focused();
    return value && *value;
}

// No window is named, so the keys land in whatever holds the input focus. --clearmodifiers lifts
// modifiers that are held down, which would otherwise turn one shortcut into another.
bool key(const std::string& keys) {
    return xdotool({"key", "--clearmodifiers", keys});
}

// Where a point of the web view (in its own coordinates) is on the screen.

struct DrawnItem {
    std::string label;
    // Empty when the item shows no accelerator, which includes every separator.
    std::string accelerator;
    bool sensitive = true;
};

// The predicate for gtk_accel_group_find: it matches by pointer identity, so the key found belongs
// to exactly this closure and not to another with the same key combination.
gboolean is_closure(GtkAccelKey*, GClosure* closure, gpointer wanted) {
    return closure == wanted;
}

// The accelerator a menu item shows, as GTK displays it ("Ctrl+R"): its first visible one.
std::string accelerator_of(GtkWidget* item) {
    std::string text;
    // The list is the caller's to free but the closures in it are not, hence g_list_free alone at
    // the end.
    GList* closures = gtk_widget_list_accel_closures(item);
    // Stops at the first closure that gave a text. An item with no visible accelerator runs
    // through the list and returns an empty string.
    for (GList* c = closures; c && text.empty(); c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        // A closure that belongs to no group gives null here, and is skipped rather than looked
        // up. The key found afterwards is owned by the group and must not be freed.
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key = group ? gtk_accel_group_find(group, is_closure, closure) : nullptr;
        if (key && (key->accel_flags & GTK_ACCEL_VISIBLE)) {
            // The label is a fresh allocation: it is copied into text first and freed after.
            gchar* label = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
            text = label;
            g_free(label);
        }
    }
    g_list_free(closures);
    return text;
}

// The drawn menu bar: titles, and every item of every menu.
std::vector<std::pair<std::string, std::vector<DrawnItem>>> drawn_menus(Program& program) {
    std::vector<std::pair<std::string, std::vector<DrawnItem>>> menus;
    program.on_main([&] {
        // The walk relies on the window's layout: its single child is a box, and the first child
        // of that box is the menu bar. Packing anything before the bar breaks this and the
        // accessibility test below.
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(program.window()->gtk_window()));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        GtkWidget* bar = GTK_WIDGET(children->data);
        g_list_free(children);
        GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
        for (GList* t = titles; t; t = t->next) {
            GtkMenuItem* title = GTK_MENU_ITEM(t->data);
            std::vector<DrawnItem> items;
            // Each title must have a submenu, and each entry that is not a separator must have a
            // plain label as its direct child.
            GList* entries =
                gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(title)));
            for (GList* e = entries; e; e = e->next) {
                if (GTK_IS_SEPARATOR_MENU_ITEM(e->data)) {
                    // A separator keeps its place in the list, so the indices used by the tests
                    // count separators too.
                    items.push_back({"-", "", true});
                    continue;
                }
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(e->data));
                // gtk_label_get_text returns the text without mnemonic underscores, so labels
                // compare as the user reads them.
                items.push_back({gtk_label_get_text(GTK_LABEL(label)),
                                 accelerator_of(GTK_WIDGET(e->data)),
                                 bool(gtk_widget_get_sensitive(GTK_WIDGET(e->data)))});
            }
            g_list_free(entries);
            menus.emplace_back(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(title)))),
                               std::move(items));
        }
        g_list_free(titles);
    });
    return menus;
}

TEST(Window, TheMenuBarIsDrawnFromTheModel) {
    Program program;
    program.run([&] {
        auto menus = drawn_menus(program);
        std::vector<std::string> titles;
        for (auto& [title, items] : menus)
            titles.push_back(title);
        EXPECT_EQ(titles, (std::vector<std::string>{"Pellwick", "File", "Edit", "View", "Go",
                                                    "Window", "Help"}));
        // An assertion, because the rows below index menus up to 6. If it fails, only the body
        // passed to run is left.
        ASSERT_EQ(menus.size(), 7u);

        struct Row {
            // Both indices start at zero, and item counts separators: in menu 0, "Settings…" is
            // item 3 because items 0 and 1 are followed by a separator at 2.
            size_t menu;
            size_t item;
            DrawnItem expected;
        };
        const Row rows[] = {
            {0, 0, {"About Pellwick", "", true}},
            {0, 1, {"Check for Updates…", "", true}},
            {0, 3, {"Settings…", "Ctrl+,", true}},
            // Services, Hide Others and Show All: nothing of the kind on Linux, so not there.
            {0, 5, {"Hide Pellwick", "Ctrl+H", true}},
            {0, 7, {"Quit Pellwick", "Ctrl+Q", true}},
            {1, 0, {"Close Window", "Ctrl+W", true}}, // mnemonic markers removed
            {2, 1, {"Redo", "Shift+Ctrl+Z", true}},
            {2, 3, {"Cut", "Ctrl+X", true}},
            {2, 6, {"Select All", "Ctrl+A", true}},
            {3, 0, {"Reload", "Ctrl+R", true}},
            {3, 3, {"Zoom In", "Ctrl+=", true}},
            {3, 4, {"Zoom Out", "Ctrl+-", true}},
            {3, 6, {"Toggle Full Screen", "F11", true}}, // the Linux convention
            {4, 0, {"Back", "Ctrl+[", true}},
            {4, 6, {"Alerts", "Ctrl+4", true}},
            {5, 0, {"Minimize", "Ctrl+M", true}},
            {5, 1, {"Maximize", "", true}}, // the desktop's word; "Zoom" is the page's here
            {6, 0, {"Pellwick Website", "", true}},
        };
        for (const Row& row : rows) {
            // Checked before the lookup, so a menu that has become shorter fails the test instead
            // of reading past its end.
            ASSERT_LT(row.item, menus[row.menu].second.size());
            const DrawnItem& item = menus[row.menu].second[row.item];
            EXPECT_EQ(item.label, row.expected.label);
            EXPECT_EQ(item.accelerator, row.expected.accelerator) << row.expected.label;
            EXPECT_EQ(item.sensitive, row.expected.sensitive) << row.expected.label;
        }
        // Five items from the rows (0, 1, 3, 5, 7) and three separators (2, 4, 6) make 8, so an
        // extra entry anywhere in this menu is noticed. Menu 5 is pinned the same way by its two
        // rows and its size.
        EXPECT_EQ(menus[0].second.size(), 8u);
        for (size_t separator : {2, 4, 6})
            EXPECT_EQ(menus[0].second[separator].label, "-") << separator;
        EXPECT_EQ(menus[5].second.size(), 2u);
        EXPECT_EQ(menus[6].second.size(), 2u);
    });
}

// What a screen reader is told: the accessible objects GTK hands the accessibility bus.
TEST(Window, AScreenReaderHearsTheProgramsNameTheMenusWordsAndEachDialogsTitle) {
    Program program;
    program.run([&] {
        std::string application, about, maximize;
        program.on_main([&] {
            const gchar* name = atk_object_get_name(atk_get_root());
            // ATK may return a null name. It becomes an empty string, so a nameless object fails
            // the comparison rather than crashing.
            application = name ? name : "";
            GtkWidget* box = gtk_bin_get_child(GTK_BIN(program.window()->gtk_window()));
            GList* children = gtk_container_get_children(GTK_CONTAINER(box));
            GList* titles = gtk_container_get_children(GTK_CONTAINER(children->data));
            // Takes positions in the GTK lists, which count separators as drawn_menus does: (0, 0)
            // is the About item and (5, 1) is Maximize. It uses titles, so that list is freed only
            // after the last call.
            auto name_of = [&](int menu, int item) {
                GtkWidget* submenu =
                    gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(titles, guint(menu))));
                GList* entries = gtk_container_get_children(GTK_CONTAINER(submenu));
                const gchar* name = atk_object_get_name(
                    gtk_widget_get_accessible(GTK_WIDGET(g_list_nth_data(entries, guint(item)))));
                std::string text = name ? name : "";
                g_list_free(entries);
                return text;
            };
            about = name_of(0, 0);
            maximize = name_of(5, 1);
            g_list_free(titles);
            g_list_free(children);
        });
        EXPECT_EQ(application, "Pellwick");
        EXPECT_EQ(about, "About Pellwick");
        EXPECT_EQ(maximize, "Maximize");

        // A message dialog is announced by its title, not by its kind ("Information").
        shell::MessageDialog dialog;
        dialog.title = "You\u2019re up to date";
        dialog.text = "Pellwick 0.2.0 is the newest version.";
        dialog.parent = program.window();
        // The dialog is moved into the call, so all its fields have to be set before this line.
        ASSERT_TRUE(program.app().service<shell::Dialogs>().show_message(std::move(dialog)));
        std::string announced;
        // The dialog is looked for among the toplevels until one is mapped and has a name; a
        // dialog that exists but is not yet on the screen does not count.
        ASSERT_TRUE(eventually([&] {
            program.on_main([&] {
                GList* toplevels = gtk_window_list_toplevels();
                for (GList* t = toplevels; t; t = t->next)
                    if (GTK_IS_MESSAGE_DIALOG(t->data) &&
                        gtk_widget_get_mapped(GTK_WIDGET(t->data)))
                        if (const gchar* name =
                                atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(t->data))))
                            announced = name;
                g_list_free(toplevels);
            });
            return !announced.empty();
        }));
        EXPECT_EQ(announced, "You\u2019re up to date");
    });
}

void choose(Program& program, const std::string& label) {
    activate_menu_item(program, label);
}

TEST(Window, StandardItemsActOnTheWindowAndThePage) {
    start_window_manager();
    SiteServer site;
    site.routes().Get("/login", status(200));
    // Registered by hand instead of through serve_site because the page needs two inputs: one with
    // text to copy and an empty one to paste into.
    site.routes().Get("/apps", html("<!DOCTYPE html><input id='from' value='Pellwick rank'>"
                                    "<input id='to'>"));
    site.start();
    Program program;
    program.run([&] {
        auto window = program.window();
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return focused(program); }));

        // Edit: the page's own editing, through the menu's shortcuts.
        ASSERT_TRUE(program.js("document.getElementById('from').focus(); return true;"));
        // Select all and copy act on the field focused just before, and the paste on the one
        // focused after. The result is waited for, since xdotool returns before the page has
        // handled the keys.
        ASSERT_TRUE(key("ctrl+a"));
        ASSERT_TRUE(key("ctrl+c"));
        ASSERT_TRUE(program.js("document.getElementById('to').focus(); return true;"));
        ASSERT_TRUE(key("ctrl+v"));
        EXPECT_TRUE(program.wait_for("document.getElementById('to').value === 'Pellwick rank'"));

        ASSERT_TRUE(key("F11"));
        // The fallback is the opposite of the awaited state: false while waiting for full screen,
        // true while waiting for its end. An unknown state therefore never passes for success. The
        // other waits on window state follow the same rule.
        EXPECT_TRUE(eventually([&] { return window->is_fullscreen().value_or(false); }));
        ASSERT_TRUE(key("F11"));
        EXPECT_TRUE(eventually([&] { return !window->is_fullscreen().value_or(true); }));

        choose(program, "Maximize");
        EXPECT_TRUE(eventually([&] { return window->is_maximized().value_or(false); }));

        choose(program, "About Pellwick");
        std::string about;
        // Only a visible about dialog counts. Its name and version are joined with a space, so the
        // single comparison below checks both.
        EXPECT_TRUE(eventually([&] {
            program.on_main([&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next)
                    if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                        about = std::string(
                                    gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(w->data))) +
                                " " + gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(w->data));
                g_list_free(windows);
            });
            return !about.empty();
        }));
        EXPECT_EQ(about, "Pellwick 0.2.0");
        // The panel does not block: the page still answers.
        EXPECT_EQ(program.js("return 40 + 2"), 42);
    });
}

TEST(Window, ShortcutsReachTheCoreAndQuitSavesTheWindowState) {
    start_window_manager();
    SiteServer site;
    serve_site(site);
    Program program;
    // run returns the program's exit code. A failed assertion in the body leaves only the body, so
    // the checks after it still run.
    int code = program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(eventually([&] { return focused(program); }));

        ASSERT_TRUE(key("ctrl+2")); // Go > Keywords
        EXPECT_TRUE(program.showing(SITE + "/research"));

        // Reads the web view's own zoom level rather than anything in the page, and does so on the
        // main thread because it is a GTK widget.
        auto zoom = [&] {
            double level = 0;
            program.on_main(
                [&] { level = webkit_web_view_get_zoom_level(program.window()->web_view()); });
            return level;
        };
        ASSERT_TRUE(key("ctrl+equal"));
        // 1.1 has no exact binary form, so it is compared with a tolerance. After the reset the
        // level is exactly 1.0 and a plain comparison will do.
        EXPECT_TRUE(eventually([&] { return std::abs(zoom() - 1.1) < 1e-9; }));
        ASSERT_TRUE(key("ctrl+0"));
        EXPECT_TRUE(eventually([&] { return zoom() == 1.0; }));

        ASSERT_TRUE(key("ctrl+q"));
        // The program has to end by itself from the shortcut while the body is still running;
        // otherwise the exit code and the saved file would say nothing about Ctrl+Q.
        EXPECT_TRUE(eventually([&] { return !program.running(); }));
    });
    EXPECT_EQ(code, 0);
    auto saved = home_dir() / ".config" / std::string(build_settings::BUNDLE_IDENTIFIER) /
                 ".window-state.json";
    std::ifstream in(saved);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed or empty text gives a discarded value instead of a
    // throw. A missing file reads as empty text, so it too ends at the assertion below, which
    // prints the path and the content.
    auto record = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << saved << ": " << text.str();
    // Nothing in this test resizes the window, and zooming changes the page alone, so the width is
    // still the one it started with.
    EXPECT_EQ(record["main"]["width"], 1280);
    EXPECT_EQ(record["main"]["visible"], true);
}

TEST(Window, TheNextStartRestoresWhereTheWindowWas) {
    start_window_manager();
    {
        // The inner scope destroys the first program before the second is built, so the second
        // start finds what the first one left behind.
        Program first;
        first.run([&] {
            auto window = first.window();
            ASSERT_TRUE(eventually([&] { return window->is_visible().value_or(false); }));
            ASSERT_TRUE(window->set_inner_size({1000, 700}));
            ASSERT_TRUE(window->set_position({200, 150}));
            // The window manager applies both requests in its own time, so the body ends only once
            // the size and the position are both in effect. Ending sooner could record a state in
            // between.
            ASSERT_TRUE(eventually([&] {
                return window->outer_position().value_or(shell::PhysicalPosition{}) ==
                           shell::PhysicalPosition{200, 150} &&
                       window->inner_size().value_or(shell::PhysicalSize{}) ==
                           shell::PhysicalSize{1000, 700};
            }));
        });
    }
    Program second;
    second.run([&] {
        auto window = second.window();
        EXPECT_TRUE(eventually([&] {
            return window->outer_position().value_or(shell::PhysicalPosition{}) ==
                       shell::PhysicalPosition{200, 150} &&
                   window->inner_size().value_or(shell::PhysicalSize{}) ==
                       shell::PhysicalSize{1000, 700};
        })) << window->outer_position()->x
            << "," << window->outer_position()->y << " " << window->inner_size()->width << "x"
            << window->inner_size()->height;
        EXPECT_TRUE(window->is_visible().value_or(false));
    });
}

TEST(Window, ClosingHidesAndTheDesktopBringsItBack) {
    start_window_manager();
    // Declared before the Program, so it is there when the program starts and is destroyed after
    // it.
    FakeDesktop desktop;
    Program program;
    program.run([&] {
        auto window = program.window();
        ASSERT_TRUE(eventually([&] { return focused(program); }));

        ASSERT_TRUE(key("ctrl+w")); // File > Close Window: a close request, which hides
        ASSERT_TRUE(eventually([&] { return !window->is_visible().value_or(true); }));
        EXPECT_TRUE(program.running());

        desktop.activate_application(); // a second launch of the program
        EXPECT_TRUE(eventually([&] { return window->is_visible().value_or(false); }));
        EXPECT_TRUE(eventually([&] { return focused(program); }));

        // Minimised is a different state from hidden, so the same activation is tried from both:
        // it has to show a hidden window and restore a minimised one, and give each the focus.
        ASSERT_TRUE(key("ctrl+m")); // Window > Minimize
        ASSERT_TRUE(eventually([&] { return window->is_minimized().value_or(false); }));
        desktop.activate_application();
        EXPECT_TRUE(eventually([&] { return !window->is_minimized().value_or(true); }));
        EXPECT_TRUE(eventually([&] { return focused(program); }));

        // The focus-out event of a hide comes from the X server later; a window hidden a moment
        // ago is already not the one the user looks at (an alert then is announced).
        std::optional<bool> focused_after_hide;
        // Hiding and asking happen in one call on the main thread, so the main loop cannot handle
        // the focus-out event in between. Split into two calls, the test could pass merely because
        // the event had arrived.
        program.on_main([&] {
            (void)window->hide();
            // An unknown answer becomes true and fails the check, as does the empty optional if
            // this line is never reached.
            focused_after_hide = window->is_focused().value_or(true);
        });
        EXPECT_EQ(focused_after_hide, false);
    });
}

// The names of this process's threads (the program runs in the test's process).
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux lists one directory per thread here, with the thread's name in comm. A thread that
    // ends during the walk leaves its file unreadable and adds an empty name, which matches
    // nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

// WebKit's memory-pressure monitor would read the system's memory every few seconds for as long
// as the program runs, hidden or not. The variable that turns it off is the program's alone: what
// it launches (a browser built on WebKit, say) keeps what the user's session had.
TEST(Window, AHiddenWindowPollsNoSystemMemoryAndLaunchedProgramsKeepTheSessionsSetting) {
    const char* VARIABLE = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
    SiteServer site;
    serve_site(site);
    // Two rounds: the variable absent, and present with a value of the user's own. The second
    // shows that the old value is put back and not simply removed.
    for (std::optional<std::string> had :
         {std::optional<std::string>(), std::optional<std::string>("0")}) {
        SCOPED_TRACE(had.value_or("(unset)"));
        // The environment has to be set before the Program is constructed, because what it holds
        // at that point stands for the user's session.
        if (had)
            setenv(VARIABLE, had->c_str(), 1);
        else
            unsetenv(VARIABLE);
        Program program;
        program.run([&] {
            // The page is loaded first so that WebKit is really at work when the threads are
            // listed; without that, finding no monitor thread would prove little.
            EXPECT_TRUE(program.showing(SITE + "/apps"));
            auto window = program.window();
            program.on_main([&] { (void)window->hide(); });
            ASSERT_TRUE(eventually([&] { return !window->is_visible().value_or(true); }));
            // Linux keeps at most 15 characters of a thread name, and "PressureMonitor" is exactly
            // 15. A longer search text could never match and the check would always pass.
            for (const auto& name : thread_names())
                EXPECT_EQ(name.find("PressureMonitor"), std::string::npos) << name;
            // The program shares this process's environment, so getenv shows what a launched child
            // would inherit by default.
            const char* now = std::getenv(VARIABLE);
            EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, had);
        });
    }
    // The second round leaves "0" behind, which later tests in the same process would otherwise
    // start with.
    unsetenv(VARIABLE);
}

TEST(Window, DragRegionsMoveTheWindowAndDoubleClicksMaximiseIt) {
    start_window_manager();
    Program program;
    program.run([&] {
        auto window = program.window();
        // The start page with the site down: its top bar is the drag region.
        ASSERT_TRUE(program.wait_for("!document.getElementById('offline').hidden"));
        ASSERT_TRUE(eventually([&] { return focused(program); }));
        auto before = window->outer_position();
        ASSERT_TRUE(before);
        // Turns a point in the web view into screen coordinates, which xdotool's mousemove
        // expects.
        auto [x, y] = on_screen(program, 400, 20);
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
        // Five steps of 30 by 15 pixels, since a drag needs motion while the button is held. The
        // last one ends at an offset of 150, 75.
        for (int step = 1; step <= 5; ++step)
            ASSERT_TRUE(xdotool(
                {"mousemove", std::to_string(x + step * 30), std::to_string(y + step * 15)}));
        // Under load the page's request to start the move can arrive after these motions, and a
        // move only follows motions made once it has begun: keep the button held and nudge the
        // pointer until the window has followed it.
        bool followed = eventually([&] {
            (void)xdotool({"mousemove", std::to_string(x + 149), std::to_string(y + 75)});
            (void)xdotool({"mousemove", std::to_string(x + 150), std::to_string(y + 75)});
            // The window has to travel as far as the pointer: from 100, 100 it would end at 250,
            // 175. The nudges alternate between 149 and 150 because moving the pointer to where it
            // already is produces no motion, and they finish on 150 so the expected offset stays
            // exact.
            auto now = window->outer_position();
            return now && now->x == before->x + 150 && now->y == before->y + 75;
        });
        // Released before the result is checked, so a failed drag does not leave the button held
        // for the steps that follow.
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        EXPECT_TRUE(followed) << window->outer_position()->x << "," << window->outer_position()->y;

        // A page's own synthetic press, with no button held, moves nothing.
        auto moved = window->outer_position();
        ASSERT_TRUE(moved);
        ASSERT_TRUE(program.js("document.querySelector('.bar').dispatchEvent(new MouseEvent("
                               "'mousedown', {bubbles: true, button: 0, detail: 1}));"));
        // The pointer travels well away from the bar: had the synthetic press started a move, the
        // window would follow it now.
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x + 300), std::to_string(y + 200)}));
        // Success here means waiting out the whole period, so it is limited to two seconds.
        EXPECT_FALSE(eventually([&] { return window->outer_position().value() != *moved; }, 2s));

        // Worked out again because the drag moved the window, so the first screen coordinates no
        // longer point at the bar.
        auto [x2, y2] = on_screen(program, 400, 20);
        // Two clicks 80 ms apart, close enough to count as a double click.
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x2), std::to_string(y2), "click",
                             "--repeat", "2", "--delay", "80", "1"}));
        EXPECT_TRUE(eventually([&] { return window->is_maximized().value_or(false); }));
    });
}

TEST(Window, ConfirmationLinksFromTheDesktopOpenInTheWindow) {
    FakeDesktop desktop;
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        // Hidden first, so that being visible at the end can only come from the link.
        ASSERT_TRUE(program.window()->hide());
        const std::string token = "abcdefghij0123456789_-";
        // The link's host and path become the site's path and the query is carried over unchanged.
        // The next value must stay encoded: %2Falerts%3Fx%3D1 stands for /alerts?x=1, whose own ?
        // and = belong to the value and not to the outer query.
        desktop.open_uris({"pellwick://auth/confirm?token=" + token + "&next=%2Falerts%3Fx%3D1"});
        EXPECT_TRUE(
            program.showing(SITE + "/auth/confirm?token=" + token + "&next=%2Falerts%3Fx%3D1"));
        EXPECT_TRUE(eventually([&] { return program.window()->is_visible().value_or(false); }));
    });
}

// The program started again, as the desktop does for a link of its scheme or a launcher click.
int launch_again(const std::vector<std::string>& arguments) {
    // g_spawn_sync takes an array of non-const strings ended by a null pointer. The pointers refer
    // to the caller's strings, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(PELLWICK_EXECUTABLE)};
    for (auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
        return -1;
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

TEST(Window, ASecondLaunchHandsItsLinkToTheRunningProgram) {
    SiteServer site;
    serve_site(site);
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        ASSERT_TRUE(program.window()->hide());
        EXPECT_EQ(launch_again({}), 0); // a launcher click: the window comes back
        EXPECT_TRUE(eventually([&] { return program.window()->is_visible().value_or(false); }));

        const std::string token = "0123456789abcdefghij";
        // The unknown option and the file path must neither make the launch fail nor keep the link
        // behind them from being found.
        EXPECT_EQ(launch_again({"--no-such-option", "/a/file",
                                "pellwick://auth/confirm?token=" + token + "&next=%2Fapps"}),
                  0);
        EXPECT_TRUE(program.showing(SITE + "/auth/confirm?token=" + token + "&next=%2Fapps"));
        // Handing over ends only the second process; the first one carries on with the new page.
        EXPECT_TRUE(program.running());
    });
}

} // namespace
} // namespace pellwick::itest
