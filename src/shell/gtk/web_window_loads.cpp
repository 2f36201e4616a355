// The web view's history and loads: reload, back, forward and stop as its own operations, the
// end of its web process, the bar that shows a lasting load, Escape handed to the core, and the
// first content's colour and probe.
#include "shell/gtk/main_thread.h"
#include "shell/gtk/web_window.h"

#include <libsoup/soup.h>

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

// What the desktop's scheme makes of the pages' prefers-color-scheme, as WebKit reads it.
bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    GCharPtr name(theme);
    return dark || (name && (g_str_has_suffix(name.get(), "-dark") ||
                             g_str_has_suffix(name.get(), ":dark")));
}

GdkRGBA rgba(uint32_t colour) {
    return {double((colour >> 16) & 0xff) / 255.0, double((colour >> 8) & 0xff) / 255.0,
            double(colour & 0xff) / 255.0, 1.0};
}

// One probe under way. It ends once: with the response's headers, an error, or its time limit.
// The session lives until the response's body, not wanted, is closed.
struct ProbeRun {
    std::weak_ptr<WebWindow> window;
    GObjectPtr<SoupSession> session;
    GObjectPtr<GCancellable> cancellable;
    guint timer = 0;
    GObjectPtr<GInputStream> body;
};

} // namespace

void WebWindow::prepare_first_content() {
    if (m_spec.first_background) {
        const GdkRGBA colour =
            rgba(prefers_dark() ? m_spec.first_background->dark : m_spec.first_background->light);
        webkit_web_view_set_background_color(m_web_view, &colour);
    }
    g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_first_commit), this);
    if (!m_spec.probe)
        return;
    // No cookie jar and no cache: the session has neither unless given them. It follows the
    // desktop's proxy settings as the web view does.
    auto* run = new ProbeRun{
        m_self,
        adopt(soup_session_new_with_options("user-agent", m_spec.user_agent.c_str(), nullptr)),
        adopt(g_cancellable_new()), 0, nullptr};
    SoupMessage* message = soup_message_new("GET", m_spec.probe->url.c_str());
    if (!message) { // not a URL: no probe, and the first content fails on its own
        delete run;
        return;
    }
    run->timer = g_timeout_add(
        guint(m_spec.probe->time_limit.count()),
        [](gpointer data) -> gboolean {
            auto* run = static_cast<ProbeRun*>(data);
            run->timer = 0;
            g_cancellable_cancel(run->cancellable.get());
            return G_SOURCE_REMOVE;
        },
        run);
    soup_session_send_async(
        run->session.get(), message, G_PRIORITY_DEFAULT, run->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* run = static_cast<ProbeRun*>(data);
            GError* error = nullptr;
            run->body = adopt(soup_session_send_finish(SOUP_SESSION(source), result, &error));
            GErrorPtr failure(error);
            if (run->timer)
                g_source_remove(run->timer);
            run->timer = 0;
            // Any status is an answer.
            const bool answered = bool(run->body);
            if (auto window = run->window.lock(); window && !window->m_destroyed)
                window->fire(shell::ProbeFinished{answered});
            if (!run->body) {
                delete run;
                return;
            }
            // Never on the main thread's time: the rest of the body may be slow to come.
            g_input_stream_close_async(
                run->body.get(), G_PRIORITY_DEFAULT, nullptr,
                [](GObject* stream, GAsyncResult* result, gpointer data) {
                    (void)g_input_stream_close_finish(G_INPUT_STREAM(stream), result, nullptr);
                    delete static_cast<ProbeRun*>(data);
                },
                run);
        },
        run);
    g_object_unref(message);
}

void WebWindow::on_first_commit(WebKitWebView* view, WebKitLoadEvent event,
                                gpointer data) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* self = static_cast<WebWindow*>(data);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_commit), data);
    if (self->m_spec.first_background) {
        // From now on pages draw their own background, or the web view's usual white.
        const GdkRGBA white{1, 1, 1, 1};
        webkit_web_view_set_background_color(view, &white);
    }
    if (self->m_first_style) {
        gtk_style_context_remove_provider(gtk_widget_get_style_context(self->m_window.get()),
                                          GTK_STYLE_PROVIDER(self->m_first_style.get()));
        self->m_first_style.reset();
    }
    try {
        const gchar* uri = webkit_web_view_get_uri(view);
        self->fire(shell::FirstCommit{uri ? uri : ""});
    } catch (...) {
    }
}

void WebWindow::add_web_area(GtkWidget* box) {
    install_progress_style();
    if (m_spec.first_background) {
        // Until the web process draws its first frame the web area shows the window's own
        // background: the same colour, so that the window has it from its first frame on.
        const uint32_t colour =
            prefers_dark() ? m_spec.first_background->dark : m_spec.first_background->light;
        gchar* css = g_strdup_printf("window { background-color: #%06x; background-image: none; }",
                                     unsigned(colour));
        m_first_style = adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(m_first_style.get(), css, -1, nullptr);
        g_free(css);
        gtk_style_context_add_provider(gtk_widget_get_style_context(m_window.get()),
                                       GTK_STYLE_PROVIDER(m_first_style.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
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
