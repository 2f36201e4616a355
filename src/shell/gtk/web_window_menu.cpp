// The menu bar: the portable menu model drawn as a GTK menu bar, its shortcuts as accelerators,
// and what each item does when chosen.
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/web_window.h"

namespace pellwick::gtk {

namespace {

// Shortcuts: "Cmd" is the primary modifier, Control on Linux.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const shell::Shortcut& shortcut) {
    // The cast to unsigned char keeps a char above 127 from turning negative and then into a huge
    // code point. The key is lowered because Shift is carried in the modifiers alone: 'S' with
    // command gives the key "s" with Control, and adding shift changes only the mask.
    guint key =
        gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(shortcut.key)));
    GdkModifierType mods = GdkModifierType(0);
    if (shortcut.command || shortcut.control)
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (shortcut.shift)
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (shortcut.option)
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
    // A shortcut GTK can't take is dropped silently; the item stays in the menu and can still be
    // chosen there.
    if (key == 0 || !gtk_accelerator_valid(key, mods))
        return;
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

// The service's "&" markers in GTK's form: "_" before the mnemonic, "__" for a "_" of the text.
std::string underline_form(std::string_view label) {
    std::string out;
    // "Save &As" becomes "Save _As", "A && B" becomes "A & B", and "my_file" becomes "my__file".
    // An "&" at the very end has nothing to mark and is copied as it is.
    for (size_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        if (c == '&' && i + 1 < label.size()) {
            c = label[++i];
            if (c == '&') {
                out += '&';
                continue;
            }
            out += '_';
        }
        if (c == '_')
            out += '_';
        out += c;
    }
    return out;
}

GtkWidget* item_with_mnemonic(std::string_view marked) {
    return gtk_menu_item_new_with_mnemonic(underline_form(marked).c_str());
}

// A further key, never shown: the item's label keeps the shortcut of the model.
void add_hidden_accelerator(GtkWidget* item, GtkAccelGroup* group, const shell::AlsoKey& also) {
    // An unknown name gives GDK_KEY_VoidSymbol, not 0, so the check below tests for both before
    // the key is registered.
    guint key = gdk_keyval_from_name(also.key.c_str());
    GdkModifierType mods = GdkModifierType(0);
    if (also.primary)
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (also.shift)
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (also.alt)
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
    if (key == GDK_KEY_VoidSymbol || key == 0 || !gtk_accelerator_valid(key, mods))
        return;
    // Without GTK_ACCEL_VISIBLE the key works but does not appear beside the label.
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GtkAccelFlags(0));
}

// A role refused here still gets its menu item, but greyed out; run_menu_action does nothing for
// the same three roles.
bool role_available(shell::StandardRole role) {
    using shell::StandardRole;
    // Linux has no Services menu and no application-wide hiding of other programs.
    return role != StandardRole::Services && role != StandardRole::HideOthers &&
           role != StandardRole::ShowAll;
}

} // namespace

// Needs m_window to exist already, since the accelerators are attached to it. An empty model
// leaves the window with neither a bar nor an accelerator group. Each submenu's items are walked
// twice: first to gather the labels, which get their mnemonics as one list, then to build the
// widgets.
void WebWindow::build_menu_bar(GtkWidget* box) {
    const shell::MenuBar& bar = m_app.menu_bar();
    if (bar.submenus.empty())
        return;
    m_accelerators = adopt(gtk_accel_group_new());
    // Attaching the group to the window is what makes the shortcuts work while the menus are
    // closed.
    gtk_window_add_accel_group(GTK_WINDOW(m_window.get()), m_accelerators.get());
    GtkWidget* menu_bar = gtk_menu_bar_new();
    // Alt and a letter open a menu, and a letter chooses an item of an open one.
    std::vector<std::string> titles;
    for (const shell::Submenu& submenu : bar.submenus)
        titles.push_back(submenu.title);
    // The result is read by submenu index below, so it has to keep the order and length of the
    // list passed in.
    titles = shell::with_mnemonics(titles);
    for (size_t index = 0; index < bar.submenus.size(); ++index) {
        const shell::Submenu& submenu = bar.submenus[index];
        GtkWidget* title = item_with_mnemonic(titles[index]);
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), m_accelerators.get());
        std::vector<std::string> labels;
        for (const shell::MenuItem& entry : submenu.items) {
            if (const auto* command = std::get_if<shell::CommandItem>(&entry))
                labels.push_back(command->label);
            else if (const auto* standard = std::get_if<shell::StandardItem>(&entry))
                labels.push_back(standard->label);
        }
        labels = shell::with_mnemonics(labels);
        // Counts labelled items only, because separators put nothing in labels. For a command, a
        // separator and a standard item, the two labels are read at 0 and 1, although the second
        // belongs to the item at position 2. Both loops must therefore skip the same kinds of
        // entry.
        size_t labelled = 0;
        for (const shell::MenuItem& entry : submenu.items) {
            GtkWidget* item = nullptr;
            auto action = std::make_unique<MenuAction>();
            action->window = this;
            std::optional<shell::Shortcut> shortcut;
            bool sensitive = true;
            if (const auto* command = std::get_if<shell::CommandItem>(&entry)) {
                item = item_with_mnemonic(labels[labelled++]);
                action->command = command->id;
                shortcut = command->shortcut;
                sensitive = command->enabled;
                // An entry with a nonzero button is recorded with its command id in
                // m_button_commands; the others become hidden keys on this item.
                for (const shell::AlsoKey& also : command->also) {
                    if (also.button)
                        m_button_commands.emplace_back(also.button, command->id);
                    else
                        add_hidden_accelerator(item, m_accelerators.get(), also);
                }
            } else if (const auto* standard = std::get_if<shell::StandardItem>(&entry)) {
                item = item_with_mnemonic(labels[labelled++]);
                action->role = standard->role;
                shortcut = standard->shortcut;
                sensitive = role_available(standard->role);
                // add_accelerator builds its key from a single character, which can't express F11,
                // so the key is added directly. Emptying the shortcut first keeps the model's own
                // one from being registered as well.
                if (standard->role == shell::StandardRole::ToggleFullScreen) {
                    // The Linux convention for full screen.
                    shortcut = shell::Shortcut{};
                    gtk_widget_add_accelerator(item, "activate", m_accelerators.get(), GDK_KEY_F11,
                                               GdkModifierType(0), GTK_ACCEL_VISIBLE);
                }
            } else {
                item = gtk_separator_menu_item_new();
            }
            // A separator can't be chosen, so its unused action is simply freed at the end of this
            // pass.
            if (!std::holds_alternative<shell::Separator>(entry)) {
                if (shortcut && shortcut->key)
                    add_accelerator(item, m_accelerators.get(), *shortcut);
                // GTK also ignores the accelerators of an insensitive item, so this disables the
                // shortcut along with the click.
                gtk_widget_set_sensitive(item, sensitive);
                // The handler keeps a raw pointer to the action, so m_menu_actions must own it for
                // as long as the item can be activated. Moving the unique_ptr, or growing the
                // vector, leaves the action's address unchanged.
                g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), action.get());
                m_menu_actions.push_back(std::move(action));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), title);
    }
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
}

// Clicks and accelerators both arrive here, as each emits "activate". Exceptions stop here because
// they must not unwind through GTK's C code, and one leaving a noexcept function would end the
// program.
void WebWindow::on_menu_activate(GtkMenuItem*, gpointer data) noexcept {
    auto* action = static_cast<MenuAction*>(data);
    try {
        action->window->run_menu_action(*action);
    } catch (...) {
    }
}

// A command id takes precedence; the role is read only when there is none, as for items built from
// a StandardItem.
void WebWindow::run_menu_action(const MenuAction& action) {
    if (action.command) {
        m_app.handle_menu_selection(*action.command);
        return;
    }
    using shell::StandardRole;
    auto edit = [this](const char* command) {
        webkit_web_view_execute_editing_command(m_web_view, command);
    };
    switch (action.role) {
    case StandardRole::About:
        show_about();
        break;
    case StandardRole::Hide:
        (void)hide();
        break;
    case StandardRole::Quit:
        m_app.request_quit();
        break;
    case StandardRole::CloseWindow:
        // Goes through the window's "delete-event", as the title bar's close button does, so a
        // handler can still refuse; destroying the widget would bypass that.
        gtk_window_close(gtk_window());
        break;
    case StandardRole::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case StandardRole::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
    case StandardRole::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
    case StandardRole::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
    case StandardRole::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case StandardRole::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    // The target is the opposite of the full screen bit in m_state: set means leave, clear means
    // enter.
    case StandardRole::ToggleFullScreen:
        (void)set_fullscreen(!(m_state & GDK_WINDOW_STATE_FULLSCREEN));
        break;
    case StandardRole::Minimize:
        gtk_window_iconify(gtk_window());
        break;
    case StandardRole::Zoom:
        (void)toggle_maximize();
        break;
    case StandardRole::Services:
    case StandardRole::HideOthers:
    case StandardRole::ShowAll:
        break;
    }
}

// The dialog is shown without a nested main loop, so this returns at once and the dialog outlives
// the call. It is destroyed by its own "response" signal, which closing it also emits.
void WebWindow::show_about() {
    GtkWidget* about = gtk_about_dialog_new();
    const config::Config& config = m_app.config();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), config.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), config.version.c_str());
    // Without the application folder's icons the dialog falls back to the window icon.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), config.bundle_identifier.c_str()))
        gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about),
                                            config.bundle_identifier.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), gtk_window());
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
}

} // namespace pellwick::gtk
