// The web process's half of telling frames apart. WebKitGTK 2.50 reports a navigation to the
// window before it says which frame it is for; here, where each load is about to be sent, it is
// known: the top frame's own load is the one whose URL the page has just taken as its address. The
// window announces each navigation it could not decide; this extension stops the load when it is
// the top frame's (and tells the window, which applies the top-level policy) or when a frame may
// not go there. Nothing else is touched.
#include "shell/gtk/frame_messages.h"

#include <map>
#include <string>
#include <webkit2/webkit-web-extension.h>

namespace {

using namespace pellwick::gtk;

struct PageState {
    // Announced URLs -> whether a frame may load them; a URL can be announced more than once.
    std::multimap<std::string, bool> pending;
};

void refuse(WebKitURIRequest* request) {
    webkit_uri_request_set_uri(request, frames::REFUSED_URL);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected_from, gpointer data) noexcept {
    auto* state = static_cast<PageState*>(data);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (!uri)
        return FALSE;
    auto entry = state->pending.find(uri);
    if (entry == state->pending.end())
        return FALSE;
    bool in_frame = entry->second;
    state->pending.erase(entry);
    // The page's address changes when the top frame starts a load, before its request is sent,
    // and again on each redirect of that load.
    const gchar* address = webkit_web_page_get_uri(page);
    const gchar* from = redirected_from ? webkit_uri_response_get_uri(redirected_from) : nullptr;
    bool top = g_strcmp0(address, uri) == 0 || (from && g_strcmp0(address, from) == 0);
    if (top) {
        WebKitUserMessage* message =
            webkit_user_message_new(frames::TOP_NAVIGATION, g_variant_new_string(uri));
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
        refuse(request);
    } else if (!in_frame) {
        refuse(request);
    }
    return FALSE;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), frames::CHECK) != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)")))
        return TRUE;
    const gchar* uri = nullptr;
    gboolean in_frame = FALSE;
    g_variant_get(parameters, "(&sb)", &uri, &in_frame);
    try {
        static_cast<PageState*>(data)->pending.emplace(uri, in_frame != FALSE);
    } catch (...) {
    }
    return TRUE;
}

void free_state(gpointer data, GClosure*) noexcept {
    delete static_cast<PageState*>(data);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    auto* state = new (std::nothrow) PageState;
    if (!state)
        return;
    g_signal_connect_data(page, "send-request", G_CALLBACK(on_send_request), state, free_state,
                          GConnectFlags(0));
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), state);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(frames::READY, nullptr),
                                         nullptr, nullptr, nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
