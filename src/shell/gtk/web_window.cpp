#include "shell/gtk/web_window.h"

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/frame_messages.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/services.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <libsoup/soup.h>

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

// What a drawn menu item does when chosen.
struct MenuAction {
    WebWindow* window = nullptr;
    std::optional<std::string> command; // a command item's identifier
    shell::StandardRole role = shell::StandardRole::About;
};

namespace {

shell::Error window_gone() {
    return shell::Error::platform("the window no longer exists");
}

// Per download: the URL, where it goes, and whether WebKit reported a failure.
struct DownloadTracker {
    std::weak_ptr<WebWindow> window;
    std::string url;
    std::optional<std::filesystem::path> reserved;
    bool failed = false;
};

constexpr const char* DOWNLOAD_TRACKER_KEY = "pellwick-download";

// Bridge world, top frame: the link of the top document that a click is about to follow there.
// The window then knows, before the navigation starts, that it is the top frame's.
constexpr const char* TOP_LINK_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers[@HANDLER@];
  addEventListener('click', (event) => {
    const link = event.composedPath().find((node) =>
        node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!link || !link.href)
      return;
    const base = document.querySelector('base[target]');
    const target = (link.getAttribute('target') ?? (base ? base.target : '')).toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent')
      handler.postMessage(link.href);
  }, true);
})();)JS";
// How long an announced link waits for its navigation (a page may cancel the click).
constexpr std::chrono::milliseconds TOP_LINK_LIFETIME{2000};

std::string top_link_script() {
    std::string script(TOP_LINK_SCRIPT);
    std::string name = std::string("\"") + frames::TOP_LINK + "\"";
    script.replace(script.find("@HANDLER@"), 9, name);
    return script;
}

DownloadTracker* tracker_of(WebKitDownload* download) {
    return static_cast<DownloadTracker*>(
        g_object_get_data(G_OBJECT(download), DOWNLOAD_TRACKER_KEY));
}

void free_tracker(gpointer data) noexcept {
    delete static_cast<DownloadTracker*>(data);
}

bool is_attachment(WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers)
        return false;
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    bool attachment = false;
    if (soup_message_headers_get_content_disposition(headers, &disposition, &params)) {
        attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
        if (params)
            g_hash_table_destroy(params);
    }
    return attachment;
}

std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto value = adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    GCharPtr text(jsc_value_to_string(value.get()));
    return std::string(text.get());
}

// Shortcuts: "Cmd" is the primary modifier, Control on Linux.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const shell::Shortcut& shortcut) {
    guint key =
        gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(shortcut.key)));
    GdkModifierType mods = GdkModifierType(0);
    if (shortcut.command || shortcut.control)
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (shortcut.shift)
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (shortcut.option)
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
    if (key == 0 || !gtk_accelerator_valid(key, mods))
        return;
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

bool role_available(shell::StandardRole role) {
    using shell::StandardRole;
    // Linux has no Services menu and no application-wide hiding of other programs.
    return role != StandardRole::Services && role != StandardRole::HideOthers &&
           role != StandardRole::ShowAll;
}

} // namespace

WebWindow::WebWindow(GtkApp& app, shell::WindowSpec spec) : m_app(app), m_spec(std::move(spec)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(GtkApp& app, WebKitWebContext* context,
                                                     shell::WindowSpec spec) {
    std::shared_ptr<WebWindow> window(new WebWindow(app, std::move(spec)));
    window->m_self = window;
    window->build_widgets(context);
    if (!window->m_window || !window->m_web_view)
        return fail(shell::Error::platform("cannot create the window " + window->label()));
    return window;
}

WebWindow::~WebWindow() {
    if (m_geometry_timer)
        g_source_remove(m_geometry_timer);
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_web_view)
        g_signal_handlers_disconnect_by_data(m_web_view, this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        if (!m_destroyed)
            gtk_widget_destroy(m_window.get());
    }
}

void WebWindow::build_widgets(WebKitWebContext* context) {
    m_content = adopt(webkit_user_content_manager_new());
    auto add_script = [&](const std::string& source, const char* world) {
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(
                        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                  : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                           nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    };
    if (!m_spec.initialization_script.empty())
        add_script(m_spec.initialization_script, nullptr);
    add_script(page_interface_script(), nullptr);
    add_script(relay_script(), BRIDGE_WORLD);
    add_script(top_link_script(), BRIDGE_WORLD);
    std::string link_signal = std::string("script-message-received::") + frames::TOP_LINK;
    g_signal_connect(m_content.get(), link_signal.c_str(), G_CALLBACK(on_top_link), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        m_content.get(), frames::TOP_LINK, BRIDGE_WORLD);
    std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(m_content.get(), signal.c_str(), G_CALLBACK(on_bridge_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content.get(), BRIDGE_HANDLER, BRIDGE_WORLD);

    auto settings = adopt(webkit_settings_new());
    if (!m_spec.user_agent.empty())
        webkit_settings_set_user_agent(settings.get(), m_spec.user_agent.c_str());

    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", m_content.get(), "settings",
                                              settings.get(), nullptr));
    m_web_view_ref = retain(m_web_view);
    g_signal_connect(m_web_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_web_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_web_view, "user-message-received", G_CALLBACK(on_user_message), this);
    // The load starts the web process. Building the menu bar and realizing the window below
    // wait for the font configuration, so the load comes first: the web process then starts
    // while the window is being built. Every event of the load arrives later, from the main loop.
    load_first_content();

    GtkWidget* window = gtk_application_window_new(m_app.application());
    m_window = retain(window);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), m_spec.title.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    build_menu_bar(box);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_web_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);

    // The sizes are the web content's: the menu bar sits inside the window, above it.
    int bar_height = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child; child = child->next)
        if (GTK_IS_MENU_BAR(child->data))
            gtk_widget_get_preferred_height(GTK_WIDGET(child->data), nullptr, &bar_height);
    g_list_free(children);
    gtk_window_set_default_size(GTK_WINDOW(window), int(std::lround(m_spec.width)),
                                int(std::lround(m_spec.height)) + bar_height);
    if (m_spec.min_width || m_spec.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(std::lround(m_spec.min_width.value_or(0)));
        hints.min_height = int(std::lround(m_spec.min_height.value_or(0))) + bar_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    // Before GTK's own handler, which stops the emission: handlers connected after it never run.
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    gtk_widget_realize(window);
}

void WebWindow::build_menu_bar(GtkWidget* box) {
    const shell::MenuBar& bar = m_app.menu_bar();
    if (bar.submenus.empty())
        return;
    m_accelerators = adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(GTK_WINDOW(m_window.get()), m_accelerators.get());
    GtkWidget* menu_bar = gtk_menu_bar_new();
    for (const shell::Submenu& submenu : bar.submenus) {
        GtkWidget* title =
            gtk_menu_item_new_with_label(shell::display_label(submenu.title).c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), m_accelerators.get());
        for (const shell::MenuItem& entry : submenu.items) {
            GtkWidget* item = nullptr;
            auto action = std::make_unique<MenuAction>();
            action->window = this;
            std::optional<shell::Shortcut> shortcut;
            bool sensitive = true;
            if (const auto* command = std::get_if<shell::CommandItem>(&entry)) {
                item = gtk_menu_item_new_with_label(shell::display_label(command->label).c_str());
                action->command = command->id;
                shortcut = command->shortcut;
                sensitive = command->enabled;
            } else if (const auto* standard = std::get_if<shell::StandardItem>(&entry)) {
                item = gtk_menu_item_new_with_label(shell::display_label(standard->label).c_str());
                action->role = standard->role;
                shortcut = standard->shortcut;
                sensitive = role_available(standard->role);
                if (standard->role == shell::StandardRole::ToggleFullScreen) {
                    // The Linux convention for full screen.
                    shortcut = shell::Shortcut{};
                    gtk_widget_add_accelerator(item, "activate", m_accelerators.get(), GDK_KEY_F11,
                                               GdkModifierType(0), GTK_ACCEL_VISIBLE);
                }
            } else {
                item = gtk_separator_menu_item_new();
            }
            if (!std::holds_alternative<shell::Separator>(entry)) {
                if (shortcut && shortcut->key)
                    add_accelerator(item, m_accelerators.get(), *shortcut);
                gtk_widget_set_sensitive(item, sensitive);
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

void WebWindow::on_menu_activate(GtkMenuItem*, gpointer data) noexcept {
    auto* action = static_cast<MenuAction*>(data);
    try {
        action->window->run_menu_action(*action);
    } catch (...) {
    }
}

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
        m_app.exit(0);
        break;
    case StandardRole::CloseWindow:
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

void WebWindow::load_first_content() {
    if (m_web_view)
        webkit_web_view_load_uri(m_web_view, first_content_uri(m_spec.url).c_str());
}

bool WebWindow::button_held(guint button) const {
    GdkWindow* window = gtk_widget_get_window(m_window.get());
    if (!window || button < 1 || button > 5)
        return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return false;
    GdkModifierType mask = GdkModifierType(0);
    gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
    return mask & (GDK_BUTTON1_MASK << (button - 1));
}

double WebWindow::scale() const {
    return m_window ? double(gtk_widget_get_scale_factor(m_window.get())) : 1.0;
}

void WebWindow::fire(const shell::WindowEvent& event) {
    auto handlers = m_handlers; // a handler may add another
    for (auto& handler : handlers) {
        try {
            handler(event);
        } catch (...) {
        }
    }
}

// --- Window management -------------------------------------------------------------------------

Status WebWindow::show() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (m_hidden_position) {
            gtk_window_move(gtk_window(), m_hidden_position->first, m_hidden_position->second);
            m_hidden_position.reset();
        }
        gtk_widget_show(m_window.get());
        gtk_window_present(gtk_window());
        return {};
    });
}

Status WebWindow::hide() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        report_pending_geometry(); // a hidden window's position is stale
        if (gtk_widget_get_visible(m_window.get())) {
            gint x = 0, y = 0;
            gtk_window_get_position(gtk_window(), &x, &y);
            m_hidden_position = std::pair{x, y};
        }
        gtk_widget_hide(m_window.get());
        return {};
    });
}

Status WebWindow::set_focus() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (!gtk_widget_get_visible(m_window.get()))
            return fail(shell::Error::platform("a hidden window cannot take the focus"));
        gtk_window_present(gtk_window());
        gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
        return {};
    });
}

Status WebWindow::unminimize() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        gtk_window_deiconify(gtk_window());
        return {};
    });
}

Status WebWindow::maximize() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        gtk_window_maximize(gtk_window());
        return {};
    });
}

Status WebWindow::toggle_maximize() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (m_state & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(gtk_window());
        else
            gtk_window_maximize(gtk_window());
        return {};
    });
}

Status WebWindow::start_dragging() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // Only a press that is still held can be dragged from: a page's synthetic event after
        // the button went up would otherwise start a move that follows the bare pointer.
        if (!m_last_press || !button_held(m_last_press->button))
            return fail(shell::Error::platform("no pointer press to drag from"));
        gtk_window_begin_move_drag(gtk_window(), gint(m_last_press->button), m_last_press->root_x,
                                   m_last_press->root_y, m_last_press->time);
        return {};
    });
}

Status WebWindow::set_fullscreen(bool fullscreen) {
    return call<Status>([this, fullscreen]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (fullscreen)
            gtk_window_fullscreen(gtk_window());
        else
            gtk_window_unfullscreen(gtk_window());
        return {};
    });
}

Status WebWindow::set_decorations(bool decorated) {
    return call<Status>([this, decorated]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        gtk_window_set_decorated(gtk_window(), decorated);
        return {};
    });
}

Status WebWindow::set_position(shell::PhysicalPosition position) {
    return call<Status>([this, position]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        gint x = gint(std::floor(position.x / scale()));
        gint y = gint(std::floor(position.y / scale()));
        gtk_window_move(gtk_window(), x, y);
        if (!gtk_widget_get_visible(m_window.get()))
            m_hidden_position = std::pair{x, y};
        return {};
    });
}

Status WebWindow::set_inner_size(shell::PhysicalSize size) {
    return call<Status>([this, size]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        gint width = std::max(1, gint(std::lround(size.width / scale())));
        gint height = std::max(1, gint(std::lround(size.height / scale())));
        gtk_window_resize(gtk_window(), width, height);
        return {};
    });
}

Result<bool> WebWindow::is_focused() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        // The toplevel's active flag follows the X server's focus events, so it lags a hide or
        // a minimise; a window the user cannot see is not the one they are looking at.
        bool visible = gtk_widget_get_visible(GTK_WIDGET(gtk_window())) &&
                       !(m_state & GDK_WINDOW_STATE_ICONIFIED);
        return visible && gtk_window_is_active(gtk_window());
    });
}

Result<bool> WebWindow::is_maximized() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(m_state & GDK_WINDOW_STATE_MAXIMIZED);
    });
}

Result<bool> WebWindow::is_minimized() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(m_state & GDK_WINDOW_STATE_ICONIFIED);
    });
}

Result<bool> WebWindow::is_visible() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(gtk_widget_get_visible(m_window.get()));
    });
}

Result<bool> WebWindow::is_decorated() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(gtk_window_get_decorated(gtk_window()));
    });
}

Result<bool> WebWindow::is_resizable() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(gtk_window_get_resizable(gtk_window()));
    });
}

Result<bool> WebWindow::is_fullscreen() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(m_state & GDK_WINDOW_STATE_FULLSCREEN);
    });
}

Result<shell::PhysicalSize> WebWindow::inner_size() {
    return call<Result<shell::PhysicalSize>>([this]() -> Result<shell::PhysicalSize> {
        if (m_destroyed)
            return fail(window_gone());
        return current_size();
    });
}

Result<shell::PhysicalPosition> WebWindow::outer_position() {
    return call<Result<shell::PhysicalPosition>>([this]() -> Result<shell::PhysicalPosition> {
        if (m_destroyed)
            return fail(window_gone());
        if (!gtk_widget_get_visible(m_window.get()) && m_hidden_position)
            return shell::PhysicalPosition{int32_t(m_hidden_position->first * scale()),
                                           int32_t(m_hidden_position->second * scale())};
        return current_position();
    });
}

shell::PhysicalSize WebWindow::current_size() const {
    gint width = 0, height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    return {uint32_t(std::max(0, width) * scale()), uint32_t(std::max(0, height) * scale())};
}

shell::PhysicalPosition WebWindow::current_position() const {
    gint x = 0, y = 0;
    gtk_window_get_position(gtk_window(), &x, &y);
    return {int32_t(x * scale()), int32_t(y * scale())};
}

// --- Web view ----------------------------------------------------------------------------------

Status WebWindow::evaluate_script(std::string_view script) {
    return call<Status>([this, script = std::string(script)]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        webkit_web_view_evaluate_javascript(m_web_view, script.data(), gssize(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

Result<std::string> WebWindow::current_url() {
    return call<Result<std::string>>([this]() -> Result<std::string> {
        if (m_destroyed)
            return fail(window_gone());
        const gchar* uri = webkit_web_view_get_uri(m_web_view);
        if (!uri)
            return fail(shell::Error::not_found("nothing loaded"));
        return std::string(uri);
    });
}

Status WebWindow::navigate(std::string_view url) {
    return call<Status>([this, url = std::string(url)]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (url.find('\0') != std::string::npos)
            return fail(shell::Error::invalid("a URL with a NUL character"));
        webkit_web_view_load_uri(m_web_view, url.c_str());
        return {};
    });
}

Status WebWindow::set_zoom(double factor) {
    return call<Status>([this, factor]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (!std::isfinite(factor) || factor <= 0)
            return fail(shell::Error::invalid("zoom factor"));
        webkit_web_view_set_zoom_level(m_web_view, factor);
        return {};
    });
}

Status WebWindow::set_badge_label(std::optional<std::string> label) {
    return emit_launcher_badge(m_app.config().bundle_identifier, label);
}

void WebWindow::on_event(shell::WindowEventHandler handler) {
    (void)call<Status>([this, &handler]() -> Status {
        m_handlers.push_back(std::move(handler));
        return {};
    });
}

// --- Signals -----------------------------------------------------------------------------------

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    shell::CloseRequested request;
    self->fire(request);
    return *request.prevented ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->m_destroyed = true;
}

// A window manager carries out one move or resize in several configure events, and the frame
// it reports may lag the window (openbox: a maximised window first placed by its old border), so
// a position read at the first event can be one the window never had. The report waits until
// the events stop.
constexpr guint GEOMETRY_SETTLE_MS = 150;

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    if (self->m_geometry_timer)
        g_source_remove(self->m_geometry_timer);
    self->m_geometry_timer = g_timeout_add(GEOMETRY_SETTLE_MS, on_geometry_settled, self);
    return FALSE;
}

gboolean WebWindow::on_geometry_settled(gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->m_geometry_timer = 0;
    self->report_geometry();
    return G_SOURCE_REMOVE;
}

void WebWindow::close_for_good() {
    if (m_geometry_timer) {
        g_source_remove(m_geometry_timer);
        m_geometry_timer = 0;
    }
    m_handlers.clear();
    if (m_window && !m_destroyed)
        gtk_widget_destroy(m_window.get());
    m_destroyed = true;
}

void WebWindow::report_pending_geometry() {
    if (m_geometry_timer)
        report_geometry();
}

void WebWindow::report_geometry() {
    if (m_geometry_timer) {
        g_source_remove(m_geometry_timer);
        m_geometry_timer = 0;
    }
    if (m_destroyed)
        return;
    shell::PhysicalPosition position = current_position();
    shell::PhysicalSize size = current_size();
    // A window that first shows maximised was put there by its restore, which moved it to where
    // it was before maximising; the maximised frame is no move of the user's, and reporting it
    // would replace that earlier position.
    if (!m_reported_position && (m_state & GDK_WINDOW_STATE_MAXIMIZED)) {
        m_reported_position = position;
        m_reported_size = size;
        return;
    }
    if (m_reported_position != position) {
        m_reported_position = position;
        fire(shell::Moved{position});
    }
    if (m_reported_size != size) {
        m_reported_size = size;
        fire(shell::Resized{size});
    }
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->fire(shell::FocusChanged{true});
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->fire(shell::FocusChanged{false});
    return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                    gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // What moved or resized before a minimise or maximise is told in the state it happened in.
    self->report_pending_geometry();
    self->m_state = event->new_window_state;
    return FALSE;
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
        self->m_last_press =
            ButtonPress{event->button, gint(event->x_root), gint(event->y_root), event->time};
    return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    try {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string uri = request_uri(action);
            if (self->decide_navigation(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string uri = request_uri(action);
            // Never a second window: the request is refused before the core hears of it, so
            // what the core starts (a load in this window) does not race the new window.
            webkit_policy_decision_ignore(decision);
            try {
                if (self->m_spec.on_new_window)
                    self->m_spec.on_new_window(uri);
            } catch (...) {
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            bool main_document =
                webkit_response_policy_decision_is_main_frame_main_resource(response);
            if (!webkit_response_policy_decision_is_mime_type_supported(response) ||
                (main_document && is_attachment(response))) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
        }
    } catch (...) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

bool WebWindow::decide_navigation(const std::string& uri) {
    using shell::Frame;
    using shell::NavigationAnswer;
    if (!m_spec.on_navigation)
        return true;
    // WebKitGTK 2.50 reports frames' navigations here like the top frame's, with nothing that
    // tells them apart, and its response decisions come after the request is sent (never for a
    // mail link). The web process knows, just before a load is sent: so what both frames would
    // answer alike is answered here, and the rest goes ahead with a word to its extension, which
    // stops a top-frame load unsent (the top-level policy then runs on its reply) or a frame's load
    // the policy refuses. Stopping a begun top-frame load still cancels the page's pending
    // requests, so links clicked in the top document are announced beforehand and decided here.
    // Without the extension every navigation counts as the top frame's.
    Frame frame = m_frames_known ? Frame::Unknown : Frame::Top;
    forget_old_top_links();
    if (auto link = std::find_if(m_top_links.begin(), m_top_links.end(),
                                 [&](const TopLink& link) { return link.url == uri; });
        link != m_top_links.end()) {
        m_top_links.erase(link);
        frame = Frame::Top;
    }
    NavigationAnswer answer = m_spec.on_navigation(uri, frame);
    if (answer != NavigationAnswer::AskWithFrame)
        return answer == NavigationAnswer::Proceed;
    bool in_frame = m_spec.on_navigation(uri, Frame::Sub) == NavigationAnswer::Proceed;
    // Sent before the decision: the web process reads its messages in order.
    webkit_web_view_send_message_to_page(
        m_web_view,
        webkit_user_message_new(frames::CHECK, g_variant_new("(sb)", uri.c_str(), in_frame)),
        nullptr, nullptr, nullptr);
    return true;
}

void WebWindow::forget_old_top_links() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(m_top_links,
                  [&](const TopLink& link) { return now - link.at > TOP_LINK_LIFETIME; });
}

void WebWindow::on_top_link(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    try {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        GCharPtr url(jsc_value_to_string(value));
        self->forget_old_top_links();
        self->m_top_links.push_back({url.get(), std::chrono::steady_clock::now()});
    } catch (...) {
    }
}

gboolean WebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message,
                                    gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    const gchar* name = webkit_user_message_get_name(message);
    try {
        if (g_strcmp0(name, frames::READY) == 0) {
            self->m_frames_known = true;
            return TRUE;
        }
        if (g_strcmp0(name, frames::TOP_NAVIGATION) == 0) {
            GVariant* parameters = webkit_user_message_get_parameters(message);
            if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) &&
                self->m_spec.on_navigation)
                (void)self->m_spec.on_navigation(g_variant_get_string(parameters, nullptr),
                                                 shell::Frame::Top);
            return TRUE;
        }
    } catch (...) {
        return TRUE;
    }
    return FALSE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    try {
        std::string uri = request_uri(action);
        if (self->m_spec.on_new_window)
            self->m_spec.on_new_window(uri);
    } catch (...) {
    }
    return nullptr;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                gpointer data) noexcept {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    try {
        const gchar* uri = webkit_web_view_get_uri(view);
        static_cast<WebWindow*>(data)->fire(shell::PageLoaded{uri ? uri : ""});
    } catch (...) {
    }
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer) noexcept {
    // A top-frame load the extension stopped: the page stays as it was.
    if (g_strcmp0(failing_uri, frames::REFUSED_URL) == 0)
        return TRUE;
    // A navigation that became a download: no error page.
    return error && error->domain == WEBKIT_POLICY_ERROR &&
           error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
}

gboolean WebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    try {
        std::optional<std::string> payload, origin, href;
        if (jsc_value_is_object(message)) {
            payload = string_property(message, "payload");
            origin = string_property(message, "origin");
            href = string_property(message, "href");
        }
        Result<std::string> answer = fail(shell::Error::invalid("malformed page call"));
        if (payload && origin && href) {
            auto call = parse_bridge_payload(*payload);
            if (call)
                answer = self->m_app.handle_page_call(
                    *self, shell::PageCaller{self->label(), *origin, *href}, call->command,
                    call->args_json);
            else
                answer = fail(call.error());
        }
        if (!answer) {
            webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
            return TRUE;
        }
        JSCContext* context = jsc_value_get_context(message);
        auto value = adopt(jsc_value_new_from_json(context, answer->c_str()));
        if (!value)
            value = adopt(jsc_value_new_null(context));
        webkit_script_message_reply_return_value(reply, value.get());
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "the call failed");
    }
    return TRUE;
}

// --- Downloads ---------------------------------------------------------------------------------

void WebWindow::handle_download(WebKitDownload* download) {
    auto* tracker = new DownloadTracker;
    tracker->window = m_self;
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        tracker->url = webkit_uri_request_get_uri(request);
    g_object_set_data_full(G_OBJECT(download), DOWNLOAD_TRACKER_KEY, tracker, free_tracker);
    // The download may outlive the window: its handlers find the window through the tracker.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

gboolean WebWindow::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer) noexcept {
    DownloadTracker* tracker = tracker_of(download);
    try {
        auto self = tracker ? tracker->window.lock() : nullptr;
        if (!self) {
            webkit_download_cancel(download);
            return TRUE;
        }
        auto path = reserve_download_path(download_folder(),
                                          download_file_name(suggested ? suggested : ""));
        if (!path) {
            webkit_download_cancel(download);
            return TRUE;
        }
        tracker->reserved = *path;
        bool proceed = !self->m_spec.on_download ||
                       self->m_spec.on_download(shell::DownloadRequested{tracker->url, *path});
        if (!proceed) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // The destination is the empty file reserved above, so overwriting it replaces nothing
        // of the user's; refusing would make WebKit fail and delete it.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, path->c_str());
    } catch (...) {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void WebWindow::on_download_failed(WebKitDownload* download, GError*, gpointer) noexcept {
    if (DownloadTracker* tracker = tracker_of(download))
        tracker->failed = true;
}

void WebWindow::on_download_finished(WebKitDownload* download, gpointer) noexcept {
    DownloadTracker* tracker = tracker_of(download);
    if (!tracker)
        return;
    try {
        auto self = tracker->window.lock();
        std::optional<std::filesystem::path> path;
        if (const gchar* destination = webkit_download_get_destination(download)) {
            if (g_str_has_prefix(destination, "file:")) {
                GCharPtr file(g_filename_from_uri(destination, nullptr, nullptr));
                if (file)
                    path = file.get();
            } else if (*destination) {
                path = destination;
            }
        }
        if (tracker->failed && tracker->reserved) {
            // Our empty reservation is all that can be there; a partial file is WebKit's to remove.
            std::error_code ec;
            if (std::filesystem::is_regular_file(*tracker->reserved, ec) &&
                std::filesystem::file_size(*tracker->reserved, ec) == 0)
                std::filesystem::remove(*tracker->reserved, ec);
        }
        if (self && self->m_spec.on_download)
            (void)self->m_spec.on_download(
                shell::DownloadFinished{tracker->url, path, !tracker->failed});
    } catch (...) {
    }
}

} // namespace pellwick::gtk
