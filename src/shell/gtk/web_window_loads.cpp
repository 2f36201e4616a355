// The web view's history and loads: reload, back, forward and stop as its own operations, the
// end of its web process, the bar that shows a lasting load, and Escape handed to the core.
#include "shell/gtk/main_thread.h"
#include "shell/gtk/web_window.h"

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

namespace {

constexpr const char* PROGRESS_NAME = "pellwick-load-progress";
// A thin bar along the top edge of the web area, over the page.
constexpr const char* PROGRESS_CSS = R"CSS(
#pellwick-load-progress, #pellwick-load-progress trough {
  min-height: 3px; padding: 0; margin: 0; border: none; border-radius: 0;
  background: transparent; box-shadow: none;
}
#pellwick-load-progress progress {
  min-height: 3px; border: none; border-radius: 0; background: #2f6fed; box-shadow: none;
}
)CSS";

void install_progress_style() {
    static bool installed = false;
    GdkScreen* screen = gdk_screen_get_default();
    if (installed || !screen)
        return;
    installed = true;
    auto provider = adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), PROGRESS_CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

shell::Error window_gone() {
    return shell::Error::platform("the window no longer exists");
}

} // namespace

void WebWindow::add_web_area(GtkWidget* box) {
    install_progress_style();
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(m_web_view));
    m_progress = gtk_progress_bar_new();
    gtk_widget_set_name(m_progress, PROGRESS_NAME);
    gtk_widget_set_halign(m_progress, GTK_ALIGN_FILL);
    gtk_widget_set_valign(m_progress, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(m_progress, TRUE); // shown only for a load that lasts
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), m_progress);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), m_progress, TRUE);
    add_activity_bar(GTK_OVERLAY(overlay)); // downloads.cpp
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);

    g_signal_connect(m_web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    g_signal_connect(m_web_view, "notify::is-loading", G_CALLBACK(on_loading_changed), this);
    g_signal_connect(m_web_view, "notify::estimated-load-progress", G_CALLBACK(on_progress_changed),
                     this);
    // Before the window's own handler, which hands the key to the focused page.
    g_signal_connect(m_window.get(), "key-press-event", G_CALLBACK(on_key_press), this);
}

void WebWindow::stop_progress_timer() {
    if (m_progress_timer) {
        g_source_remove(m_progress_timer);
        m_progress_timer = 0;
    }
}

Status WebWindow::reload() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        m_app_load.reset(); // the newer request wins over a load still waiting to commit
        webkit_web_view_reload(m_web_view);
        return {};
    });
}

Status WebWindow::go_back() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (webkit_web_view_can_go_back(m_web_view)) {
            m_app_load.reset();
            webkit_web_view_go_back(m_web_view);
        }
        return {};
    });
}

Status WebWindow::go_forward() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        if (webkit_web_view_can_go_forward(m_web_view)) {
            m_app_load.reset();
            webkit_web_view_go_forward(m_web_view);
        }
        return {};
    });
}

Result<std::optional<std::string>> WebWindow::back_url() {
    return call<Result<std::optional<std::string>>>([this]() -> Result<std::optional<std::string>> {
        if (m_destroyed)
            return fail(window_gone());
        WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(
            webkit_web_view_get_back_forward_list(m_web_view));
        const gchar* uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
        if (!uri)
            return std::optional<std::string>();
        return std::optional<std::string>(uri);
    });
}

Status WebWindow::stop_loading() {
    return call<Status>([this]() -> Status {
        if (m_destroyed)
            return fail(window_gone());
        webkit_web_view_stop_loading(m_web_view);
        return {};
    });
}

Result<bool> WebWindow::is_loading() {
    return call<Result<bool>>([this]() -> Result<bool> {
        if (m_destroyed)
            return fail(window_gone());
        return bool(webkit_web_view_is_loading(m_web_view));
    });
}

void WebWindow::on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason,
                                          gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    try {
        shell::PageProcessEnded ended;
        switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            ended.reason = shell::ProcessEnd::Crashed;
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            ended.reason = shell::ProcessEnd::OutOfMemory;
            break;
        default:
            ended.reason = shell::ProcessEnd::EndedByProgram;
            break;
        }
        const gchar* uri = webkit_web_view_get_uri(view);
        ended.url = uri ? uri : "";
        // Whatever was loading went with the process.
        self->m_app_load.reset();
        self->stop_progress_timer();
        gtk_widget_hide(self->m_progress);
        self->fire(ended);
    } catch (...) {
    }
}

void WebWindow::on_loading_changed(GObject*, GParamSpec*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->stop_progress_timer();
    if (!webkit_web_view_is_loading(self->m_web_view)) {
        gtk_widget_hide(self->m_progress);
        return;
    }
    if (self->m_spec.show_load_progress_after && !gtk_widget_get_visible(self->m_progress))
        self->m_progress_timer = g_timeout_add(
            guint(self->m_spec.show_load_progress_after->count()), on_progress_due, self);
}

gboolean WebWindow::on_progress_due(gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    self->m_progress_timer = 0;
    if (webkit_web_view_is_loading(self->m_web_view)) {
        on_progress_changed(nullptr, nullptr, self);
        gtk_widget_show(self->m_progress);
    }
    return G_SOURCE_REMOVE;
}

void WebWindow::on_progress_changed(GObject*, GParamSpec*, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    // A load that has not yet heard from the server still shows a start.
    double fraction = webkit_web_view_get_estimated_load_progress(self->m_web_view);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(self->m_progress),
                                  fraction < 0.1 ? 0.1 : fraction);
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    const auto modifiers = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                           GDK_SUPER_MASK | GDK_META_MASK);
    if (event->keyval != GDK_KEY_Escape || (event->state & modifiers))
        return FALSE;
    try {
        shell::EscapePressed escape;
        self->fire(escape);
        return *escape.consumed ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

} // namespace pellwick::gtk
