// The web process's half of the window: telling frames apart, and the page bridge's way out.
//
// Frames: WebKitGTK 2.50 reports a navigation to the window before it says which frame it is for;
// here, where each load is about to be sent, it is known: the top frame's own load is the one
// whose URL the page has just taken as its address. The window announces each navigation it
// could not decide; this extension stops the load when it is the top frame's (and tells the
// window, which applies the top-level policy) or when a frame may not go there.
//
// The bridge world: the window hands over two scripts at start (the bridge's relay and the
// top-link watcher). Each new document of a top frame runs them in an isolated world with a native
// function that sends what they report to the window as a user message (see bridge.h).
#include "shell/gtk/web_process/messages.h"

#include <map>
#include <memory>
#include <string>
#include <webkit2/webkit-web-extension.h>

namespace {

using namespace pellwick::gtk;

struct BridgeWorld {
    WebKitWebExtension* extension = nullptr;
    WebKitScriptWorld* world = nullptr;
    std::string relay;
    std::string top_link;
};
BridgeWorld* g_bridge = nullptr;

// A page call on its way: the relay's answering function and the call's id, until the window
// replies.
struct PendingCall {
    JSCValue* answer;
    double id;
    ~PendingCall() { g_object_unref(answer); }
};

void answer_quietly(JSCValue* answer, double id, bool ok, const char* text) {
    JSCValue* result = jsc_value_function_call(answer, G_TYPE_DOUBLE, id, G_TYPE_BOOLEAN,
                                               gboolean(ok), G_TYPE_STRING, text, G_TYPE_NONE);
    if (result)
        g_object_unref(result);
    jsc_context_clear_exception(jsc_value_get_context(answer));
}

void on_call_replied(GObject* page, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        gboolean ok = FALSE;
        const gchar* text = nullptr;
        g_variant_get(parameters, "(b&s)", &ok, &text);
        answer_quietly(call->answer, call->id, ok, text);
    } else {
        answer_quietly(call->answer, call->id, false, "the call failed");
    }
    if (reply)
        g_object_unref(reply);
}

// JavaScript strings may hold lone surrogates; a GVariant string must be UTF-8.
gchar* utf8_of(JSCValue* value) {
    gchar* text = jsc_value_to_string(value);
    gchar* valid = g_utf8_make_valid(text, -1);
    g_free(text);
    return valid;
}

WebKitWebPage* page_of(gpointer data) {
    return webkit_web_extension_get_page(g_bridge->extension, *static_cast<guint64*>(data));
}

// call(payload, origin, href, answer, id)
void native_call(GPtrArray* args, gpointer data) noexcept {
    if (args->len < 5)
        return;
    auto* arg = reinterpret_cast<JSCValue**>(args->pdata);
    if (!jsc_value_is_function(arg[3]) || !jsc_value_is_number(arg[4]))
        return;
    const double id = jsc_value_to_double(arg[4]);
    WebKitWebPage* page = page_of(data);
    if (!page || !jsc_value_is_string(arg[0]) || !jsc_value_is_string(arg[1]) ||
        !jsc_value_is_string(arg[2]))
        return answer_quietly(arg[3], id, false, "the call failed");
    gchar* payload = utf8_of(arg[0]);
    gchar* origin = utf8_of(arg[1]);
    gchar* href = utf8_of(arg[2]);
    auto* pending = new (std::nothrow) PendingCall{JSC_VALUE(g_object_ref(arg[3])), id};
    if (pending) {
        WebKitUserMessage* message =
            webkit_user_message_new(BRIDGE_CALL, g_variant_new("(sss)", payload, origin, href));
        webkit_web_page_send_message_to_view(page, message, nullptr, on_call_replied, pending);
    }
    g_free(payload);
    g_free(origin);
    g_free(href);
}

// link(url)
void native_link(GPtrArray* args, gpointer data) noexcept {
    auto* arg = reinterpret_cast<JSCValue**>(args->pdata);
    WebKitWebPage* page = page_of(data);
    if (args->len < 1 || !page || !jsc_value_is_string(arg[0]))
        return;
    gchar* url = utf8_of(arg[0]);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(frames::TOP_LINK, g_variant_new_string(url)), nullptr,
        nullptr, nullptr);
    g_free(url);
}

// Runs `script`, a function expression, and calls it with a native function bound to the page.
void install(JSCContext* context, const std::string& script, const char* name, GCallback native,
             guint64 page_id) {
    if (script.empty())
        return;
    JSCValue* install = jsc_context_evaluate(context, script.data(), gssize(script.size()));
    if (install && jsc_value_is_function(install)) {
        auto* id = g_new(guint64, 1);
        *id = page_id;
        JSCValue* function =
            jsc_value_new_function_variadic(context, name, native, id, g_free, G_TYPE_NONE);
        JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, function, G_TYPE_NONE);
        if (result)
            g_object_unref(result);
        g_object_unref(function);
    }
    if (install)
        g_object_unref(install);
    jsc_context_clear_exception(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) noexcept {
    if (!webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    guint64 id = webkit_web_page_get_id(page);
    install(context, g_bridge->relay, "call", G_CALLBACK(native_call), id);
    install(context, g_bridge->top_link, "link", G_CALLBACK(native_link), id);
    g_object_unref(context);
}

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

// The window's initialisation data: (s relay, s top_link), see bridge.h.
extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                               const GVariant* data) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    auto* scripts = const_cast<GVariant*>(data);
    if (!scripts || !g_variant_is_of_type(scripts, G_VARIANT_TYPE("(ss)")))
        return;
    g_bridge = new (std::nothrow) BridgeWorld;
    if (!g_bridge)
        return;
    const gchar *relay = nullptr, *top_link = nullptr;
    g_variant_get(scripts, "(&s&s)", &relay, &top_link);
    try {
        g_bridge->relay = relay;
        g_bridge->top_link = top_link;
    } catch (...) {
        return;
    }
    g_bridge->extension = extension;
    g_bridge->world = webkit_script_world_new_with_name(BRIDGE_WORLD);
    g_signal_connect(g_bridge->world, "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
