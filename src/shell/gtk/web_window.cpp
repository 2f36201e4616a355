/*
 * Builds one top-level GTK window around a WebKit view and carries out the calls made on it.
 * create() makes the object and build_widgets() fills it, starting the page load before the
 * surrounding window exists. Apart from the badge and on_event(), the calls check m_destroyed
 * inside call() and fail once it is set, because the object can outlive its GTK window. Signal
 * handlers receive the object as a bare pointer, record what later calls need, such as the last
 * button press, and report to the registered handlers through fire(). GTK works in logical units,
 * so sizes and places given in physical pixels are converted with scale().
 */
#include "shell/gtk/web_window.h"

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/services.h"

#include <algorithm>
#include <cmath>

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

namespace {

// The shared answer to a call that arrives after the GTK window was destroyed while someone still
// holds the object.
shell::Error window_gone() {
    return shell::Error::platform("the window no longer exists");
}

} // namespace

// Only stores its arguments. The widgets wait for build_widgets(), which create() calls once
// m_self is set.
WebWindow::WebWindow(GtkApp& app, shell::WindowSpec spec) : m_app(app), m_spec(std::move(spec)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(GtkApp& app, WebKitWebContext* context,
                                                     shell::WindowSpec spec) {
    std::shared_ptr<WebWindow> window(new WebWindow(app, std::move(spec)));
    // Set before the widgets are built, because building them connects signals and starts a load
    // that refer back to this object.
    window->m_self = window;
    window->build_widgets(context);
    if (!window->m_window || !window->m_web_view)
        return fail(shell::Error::platform("cannot create the window " + window->label()));
    return window;
}

// Timers and signal handlers hold a bare pointer to this object, so they go first. If the window
// were destroyed while still connected, its destroy signal would call on_destroy() in the middle
// of the teardown.
WebWindow::~WebWindow() {
    if (m_geometry_timer)
        g_source_remove(m_geometry_timer);
    stop_progress_timer();
    // The reference taken in build_widgets() keeps the view valid here even when its window was
    // destroyed earlier.
    if (m_web_view)
        g_signal_handlers_disconnect_by_data(m_web_view, this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        // After a user's close or close_for_good() the widget is already destroyed, and only our
        // reference to it is left to drop.
        if (!m_destroyed)
            gtk_widget_destroy(m_window.get());
    }
}

// The order matters: scripts and settings must exist before the view, the view's signals are
// connected before its load starts, and the window's signals are connected before it is realized.
void WebWindow::build_widgets(WebKitWebContext* context) {
    m_content = adopt(webkit_user_content_manager_new());
    // The default world's scripts; the bridge world's are the web process extension's.
    auto add_script = [&](const std::string& source) {
        // The two null lists are the allow and block lists, so the script runs whatever the URL
        // is. It runs in top frames only, before the document's own scripts.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    };
    if (!m_spec.initialization_script.empty())
        add_script(m_spec.initialization_script);
    add_script(page_interface_script());

    // An empty user agent leaves WebKit's default in place.
    auto settings = adopt(webkit_settings_new());
    if (!m_spec.user_agent.empty())
        webkit_settings_set_user_agent(settings.get(), m_spec.user_agent.c_str());

    // The context and the content manager can be given only at construction, hence g_object_new()
    // with properties instead of setters afterwards.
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
    prepare_first_content();
    load_first_content();

    GtkWidget* window = gtk_application_window_new(m_app.application());
    // GTK drops its own reference when a toplevel is destroyed; this one keeps the pointer valid
    // until the object itself goes.
    m_window = retain(window);
    // The menu bar is a widget of ours inside the box, so GTK must not show the application's menu
    // bar as well.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), m_spec.title.c_str());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    build_menu_bar(box);
    add_web_area(box);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Shows the box and what is in it but not the window, which stays hidden until show().
    gtk_widget_show_all(box);

    // The sizes are the web content's: the menu bar sits inside the window, above it.
    int bar_height = 0;
    // The list is the caller's to free, but the widgets in it are not. Without a menu bar in the
    // box, bar_height stays 0.
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child; child = child->next)
        if (GTK_IS_MENU_BAR(child->data))
            gtk_widget_get_preferred_height(GTK_WIDGET(child->data), nullptr, &bar_height);
    g_list_free(children);
    // A limit that is not set counts as 0. With only a minimum width of 400 and a bar 30 high, the
    // hints become 400 by 30.
    if (m_spec.min_width || m_spec.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(std::lround(m_spec.min_width.value_or(0)));
        hints.min_height = int(std::lround(m_spec.min_height.value_or(0))) + bar_height;
        m_min_size = {hints.min_width, hints.min_height};
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A spec of 800 by 600 with a bar 30 high asks for 800 by 630, which is then fitted to the
    // work area. The fitted size, not the spec's, is kept as the normal one.
    gint width = int(std::lround(m_spec.width)), height = int(std::lround(m_spec.height));
    height += bar_height;
    fit_to_work_area(width, height);
    m_normal_size = std::pair{width, height};
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    // Before GTK's own handler, which stops the emission: handlers connected after it never run.
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    // Creates the GDK window without showing it. It comes last so that the handlers above are in
    // place for its first events.
    gtk_widget_realize(window);
}

// build_widgets() calls this before create() has checked that the view was made, hence the test.
void WebWindow::load_first_content() {
    if (m_web_view)
        webkit_web_view_load_uri(m_web_view, first_content_uri(m_spec.url).c_str());
}

// Asks the pointer device for its state now instead of relying on past events. GDK has one mask
// bit for each of the buttons 1 to 5: button 3 shifts GDK_BUTTON1_MASK by 2 and gets
// GDK_BUTTON3_MASK. A button outside that range, a window not yet realized or a seat without a
// pointer counts as not held.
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

// Calls the handlers in the order they were added. What one of them throws is dropped, so the rest
// still run and no exception unwinds into GTK's C code.
void WebWindow::fire(const shell::WindowEvent& event) {
    // The copy also keeps the loop valid when a handler ends up in close_for_good(), which clears
    // m_handlers.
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
        // The window manager may choose a new place for a window that is shown again, so the place
        // saved by hide() or set_position() is asked for first. It is then forgotten, or a later
        // show() would undo a move made in between.
        if (m_hidden_position && has_places()) {
            gtk_window_move(gtk_window(), m_hidden_position->first, m_hidden_position->second);
            m_hidden_position.reset();
        }
        gtk_widget_show(m_window.get());
        watch_shown_on();
        // Also raises the window and asks for the focus, which is what show() does for a window
        // that is already visible.
        gtk_window_present(gtk_window());
        return {};
    });
}

Status WebWindow::hide() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        report_pending_geometry(); // a hidden window's position is stale
        // A second hide() must not overwrite the saved place with a stale one. The place is saved
        // even where windows have none; show() and outer_position() check has_places() before
        // using it.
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
        // gtk_window_present() would show a hidden window, so this case is refused before reaching
        // it.
        if (!gtk_widget_get_visible(m_window.get()))
            return fail(shell::Error::platform("a hidden window cannot take the focus"));
        gtk_window_present(gtk_window());
        // Presenting activates the window only; the keyboard must also go to the page and not to
        // another widget, such as the menu bar.
        gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
        return {};
    });
}

// GTK only passes the request to the window manager, so success means asked, not done. The same
// goes for maximizing and fullscreen.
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
        // Comes before the request, because the events of the change can only follow it.
        expect_state_change();
        gtk_window_maximize(gtk_window());
        return {};
    });
}

Status WebWindow::toggle_maximize() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // Decided by the same bit that is_maximized() reports. Only the way into the maximized
        // state goes through expect_state_change().
        if (m_state & GDK_WINDOW_STATE_MAXIMIZED) {
            gtk_window_unmaximize(gtk_window());
        } else {
            expect_state_change();
            gtk_window_maximize(gtk_window());
        }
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
        // The window manager takes over the drag and needs the button, root position and time of
        // the press that began it, as recorded by on_button_press().
        gtk_window_begin_move_drag(gtk_window(), gint(m_last_press->button), m_last_press->root_x,
                                   m_last_press->root_y, m_last_press->time);
        return {};
    });
}

Status WebWindow::set_fullscreen(bool fullscreen) {
    return call<Status>([this, fullscreen]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // Skipped when the window is already fullscreen or is leaving that state.
        if (fullscreen && !(m_state & GDK_WINDOW_STATE_FULLSCREEN))
            expect_state_change();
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
        if (!has_places())
            return fail(shell::Error::unsupported("windows have no places here"));
        // Rounds down to whole logical units: at scale 2 an x of 101 becomes 50, and
        // outer_position() then gives 100 for a hidden window.
        gint x = gint(std::floor(position.x / scale()));
        gint y = gint(std::floor(position.y / scale()));
        gtk_window_move(gtk_window(), x, y);
        // show() restores m_hidden_position, so a move made while hidden must replace the place
        // saved by hide() or it would be lost.
        if (!gtk_widget_get_visible(m_window.get()))
            m_hidden_position = std::pair{x, y};
        return {};
    });
}

Status WebWindow::set_inner_size(shell::PhysicalSize size) {
    return call<Status>([this, size]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // gtk_window_resize() accepts only sizes above zero. At scale 4 a width of 1 rounds to 0
        // and is raised to 1.
        gint width = std::max(1, gint(std::lround(size.width / scale())));
        gint height = std::max(1, gint(std::lround(size.height / scale())));
        fit_to_work_area(width, height);
        m_normal_size = std::pair{width, height};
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

// Answers from the bits in m_state and not from a new query, as is_minimized() and is_fullscreen()
// do. A change just asked for shows here only once it is recorded there.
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

// A minimised window still counts as visible, because GTK's flag follows showing and hiding only.
// That is why is_focused() tests the iconified bit separately.
Result<bool> WebWindow::is_visible() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(gtk_widget_get_visible(m_window.get()));
    });
}

// Reports what was asked of GTK, not whether the window manager really draws a frame.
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
        // What GTK reports on Wayland is the shadow's offset or nought, not a place.
        if (!has_places())
            return fail(shell::Error::unsupported("windows have no places here"));
        // While hidden, the saved place stands in for GTK's, which is stale by then. A saved x of
        // 50 at scale 2 is reported as 100.
        if (!gtk_widget_get_visible(m_window.get()) && m_hidden_position)
            return shell::PhysicalPosition{int32_t(m_hidden_position->first * scale()),
                                           int32_t(m_hidden_position->second * scale())};
        return current_position();
    });
}

Result<double> WebWindow::scale_factor() {
    return call<Result<double>>([this]() -> Result<double> {
        if (m_destroyed)
            return fail(window_gone());
        return scale();
    });
}

// --- Web view ----------------------------------------------------------------------------------

Status WebWindow::evaluate_script(std::string_view script) {
    // The lambda owns a copy of the text, so it does not depend on the caller's buffer.
    return call<Status>([this, script = std::string(script)]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // The length is passed, so the script needs no terminating NUL. The first null selects the
        // page's own script world. There is no callback either: results and script errors go
        // unreported, and success means only that the script was handed over.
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
        // Copied because the string belongs to the view and changes with the next navigation.
        return std::string(uri);
    });
}

Status WebWindow::navigate(std::string_view url) {
    return call<Status>([this, url = std::string(url)]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // The load takes a C string, which would end at the NUL, so WebKit would load a shorter
        // URL than the one app_load_of() was given.
        if (url.find('\0') != std::string::npos)
            return fail(shell::Error::invalid("a URL with a NUL character"));
        // The address must be read before the load starts, since loading changes it. Before
        // anything has loaded it is null and is passed on as nullopt.
        const gchar* shown = webkit_web_view_get_uri(m_web_view);
        m_app_load =
            shell::app_load_of(url, shown ? std::optional<std::string_view>(shown) : std::nullopt);
        webkit_web_view_load_uri(m_web_view, url.c_str());
        return {};
    });
}

Status WebWindow::set_zoom(double factor) {
    return call<Status>([this, factor]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        // NaN needs the isfinite() test, because comparing it with 0 is false and would let it
        // through.
        if (!std::isfinite(factor) || factor <= 0)
            return fail(shell::Error::invalid("zoom factor"));
        webkit_web_view_set_zoom_level(m_web_view, factor);
        return {};
    });
}

// The badge goes by the application's identifier and touches no widget of this window, so it needs
// no check for a destroyed window.
Status WebWindow::set_badge_label(std::optional<std::string> label) {
    return emit_launcher_badge(m_app.config().bundle_identifier, label);
}

// The handler is captured by reference and moved from inside the lambda, so this relies on call()
// having run the work before it returns. Handlers stay registered until close_for_good() clears
// them.
void WebWindow::on_event(shell::WindowEventHandler handler) {
    (void)call<Status>([this, &handler]() -> Status {
        m_handlers.push_back(std::move(handler));
        return {};
    });
}

// --- Signals -----------------------------------------------------------------------------------

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // fire() takes a WindowEvent made from this request, so a handler's answer comes back through
    // what prevented points to, not through the request itself.
    shell::CloseRequested request;
    self->fire(request);
    // TRUE keeps the window open. FALSE lets GTK go on to destroy it, which leads to on_destroy().
    return *request.prevented ? TRUE : FALSE;
}

// Only marks the window as gone. The object and its references remain, so later calls fail with
// window_gone() instead of acting on a destroyed widget.
void WebWindow::on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->m_destroyed = true;
}

// Closes without asking: no CloseRequested is fired, so no handler can prevent it. The handlers
// are cleared before the window is destroyed, so that events caused by the closing reach none of
// them.
void WebWindow::close_for_good() {
    if (m_geometry_timer) {
        g_source_remove(m_geometry_timer);
        // Zeroed so that the destructor does not remove the same source again.
        m_geometry_timer = 0;
    }
    stop_progress_timer();
    m_handlers.clear();
    cancel_downloads();
    if (m_window && !m_destroyed)
        gtk_widget_destroy(m_window.get());
    // Destroying the window already sets this through on_destroy(); the assignment also covers an
    // object that has no window.
    m_destroyed = true;
}

// FALSE lets GTK's own handler run after this one; it keeps the window's active flag, which
// is_focused() reads. on_focus_out() returns it for the same reason.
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

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // The release does not clear the record, so start_dragging() checks with button_held() that
    // the button is still down.
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
        self->m_last_press =
            ButtonPress{event->button, gint(event->x_root), gint(event->y_root), event->time};
    // GDK reports the second press of a double click twice, as a plain press and as
    // GDK_2BUTTON_PRESS. Acting on plain presses only runs a command twice for a double click, not
    // three times.
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    // The first entry for the button wins. The press is then consumed, even when the command
    // throws, so that the page does not act on it too.
    for (const auto& [button, command] : self->m_button_commands) {
        if (button != event->button)
            continue;
        try {
            self->m_app.handle_menu_selection(command);
        } catch (...) {
        }
        return TRUE;
    }
    return FALSE;
}

} // namespace pellwick::gtk
