// The navigation policy's glue: WebKit's policy decisions, new-window requests, failed loads and
// the web process extension's messages handed to the core, and the links of the top document
// that a click is following.
#include "shell/gtk/web_process/messages.h"
#include "shell/gtk/web_window.h"
#include "shell/navigation_rules.h"

#include <chrono>
#include <libsoup/soup.h>
#include <optional>

namespace pellwick::gtk {

namespace {

// Bridge world, top frame: the link of the top document that a click is about to follow there.
// The window then knows, before the navigation starts, that it is the top frame's. The extension
// calls it with its native `link(url)`, which sends TOP_LINK.
constexpr const char* TOP_LINK_SCRIPT = R"JS(((link) => {
  addEventListener('click', (event) => {
    const anchor = event.composedPath().find((node) =>
        node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!anchor || !anchor.href)
      return;
    const base = document.querySelector('base[target]');
    const target = (anchor.getAttribute('target') ?? (base ? base.target : '')).toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent')
      link(anchor.href);
  }, true);
}))JS";

// The type of the response's Content-Disposition header; empty when it has none.
std::string disposition_of(WebKitResponsePolicyDecision* decision) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers)
        return {};
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    std::string type;
    if (soup_message_headers_get_content_disposition(headers, &disposition, &params)) {
        type = disposition ? disposition : "";
        g_free(disposition);
        if (params)
            g_hash_table_destroy(params);
    }
    return type;
}

// What the core is told of a failed load's error.
shell::LoadFailureKind load_failure_kind(const GError* error) {
    using enum shell::LoadFailureKind;
    if (!error)
        return Other;
    if (error->domain == WEBKIT_POLICY_ERROR)
        return error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE
                   ? BecameDownload
                   : Other;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
            return Cancelled;
        case WEBKIT_NETWORK_ERROR_TRANSPORT:
            return NoConnection;
        default:
            return Other;
        }
    }
    if (error->domain == G_RESOLVER_ERROR)
        return NameNotResolved;
    if (error->domain == G_TLS_ERROR)
        return Tls;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_TIMED_OUT:
            return TimedOut;
        case G_IO_ERROR_CANCELLED:
            return Cancelled;
        case G_IO_ERROR_HOST_NOT_FOUND:
            return NameNotResolved;
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CONNECTION_CLOSED: // also a broken pipe
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_PROXY_FAILED:
            return NoConnection;
        default:
            return Other;
        }
    }
    return Other;
}

std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

} // namespace

std::string WebWindow::top_link_script() {
    return TOP_LINK_SCRIPT;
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
            if (shell::holds_navigation(self->m_app_load, uri,
                                        webkit_navigation_action_is_redirect(action))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (self->decide_navigation(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                self->m_app_load.reset();
                webkit_policy_decision_ignore(decision);
            }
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
            if (shell::response_becomes_download(
                    webkit_response_policy_decision_is_mime_type_supported(response),
                    webkit_response_policy_decision_is_main_frame_main_resource(response),
                    disposition_of(response))) {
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
    Frame frame = m_frames.frame_of(uri, std::chrono::steady_clock::now());
    NavigationAnswer answer = m_spec.on_navigation(uri, frame);
    if (answer != NavigationAnswer::AskWithFrame)
        return answer == NavigationAnswer::Proceed;
    bool in_frame = m_spec.on_navigation(uri, Frame::Sub) == NavigationAnswer::Proceed;
    m_frames.let_go(uri);
    // Sent before the decision: the web process reads its messages in order.
    webkit_web_view_send_message_to_page(
        m_web_view,
        webkit_user_message_new(frames::CHECK, g_variant_new("(sb)", uri.c_str(), in_frame)),
        nullptr, nullptr, nullptr);
    return true;
}

gboolean WebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message,
                                    gpointer data) noexcept {
    auto* self = static_cast<WebWindow*>(data);
    const gchar* name = webkit_user_message_get_name(message);
    try {
        if (g_strcmp0(name, frames::READY) == 0) {
            self->m_frames.extension_ready();
            return TRUE;
        }
        if (g_strcmp0(name, frames::TOP_LINK) == 0) {
            GVariant* parameters = webkit_user_message_get_parameters(message);
            if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
                self->m_frames.link_announced(g_variant_get_string(parameters, nullptr),
                                              std::chrono::steady_clock::now());
            }
            return TRUE;
        }
        if (g_strcmp0(name, BRIDGE_CALL) == 0) {
            self->answer_page_call(message);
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
    auto* self = static_cast<WebWindow*>(data);
    try {
        const gchar* uri = webkit_web_view_get_uri(view);
        std::string address = uri ? uri : "";
        if (event == WEBKIT_LOAD_COMMITTED) {
            self->m_app_load.reset();
            // WebKit makes some documents (about:srcdoc) without a request: neither the policy
            // nor the extension can stop the top frame's, so the top-level answer comes here.
            if (self->m_frames.was_let_go(address)) {
                if (self->m_spec.on_navigation &&
                    self->m_spec.on_navigation(address, shell::Frame::Top) !=
                        shell::NavigationAnswer::Proceed) {
                    self->leave_refused_document(address);
                    return;
                }
            }
            self->m_top_uri = address;
        } else if (event == WEBKIT_LOAD_FINISHED &&
                   self->m_frames.reports_loaded(address, self->m_top_uri)) {
            self->fire(shell::PageLoaded{address});
        }
    } catch (...) {
    }
}

void WebWindow::leave_refused_document(const std::string& uri) {
    if (m_top_uri.empty() || m_top_uri == uri)
        return;
    // Back when the page before is the previous entry (its cached page keeps what the user
    // had typed); a replaced page has no entry and is loaded again.
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(m_web_view));
    if (back && m_top_uri == webkit_back_forward_list_item_get_uri(back))
        webkit_web_view_go_back(m_web_view);
    else
        webkit_web_view_load_uri(m_web_view, m_top_uri.c_str());
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer data) noexcept {
    // A top-frame load the extension stopped: the page stays as it was.
    if (g_strcmp0(failing_uri, frames::REFUSED_URL) == 0)
        return TRUE;
    auto* self = static_cast<WebWindow*>(data);
    const shell::LoadFailureKind kind = load_failure_kind(error);
    // The load the application asked for cancels the one under way (the start page's move to the
    // site, say), whose failure arrives after it: that is no end of the load still waiting to
    // commit, and the old document's navigations stay held until it does.
    if (!shell::app_load_outlives_failure(
            self->m_app_load,
            failing_uri ? std::optional<std::string_view>(failing_uri) : std::nullopt, kind))
        self->m_app_load.reset();
    if (!self->m_spec.on_load_failed)
        return kind == shell::LoadFailureKind::BecameDownload;
    try {
        return self->m_spec.on_load_failed({failing_uri ? failing_uri : "", kind, self->m_top_uri});
    } catch (...) {
        return kind == shell::LoadFailureKind::BecameDownload;
    }
}

} // namespace pellwick::gtk
