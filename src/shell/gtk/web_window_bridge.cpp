// The bridge's messages: a page call the relay handed over, answered by the core.
#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/web_window.h"

namespace pellwick::gtk {

using shell::fail;
using shell::Result;

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto value = adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    GCharPtr text(jsc_value_to_string(value.get()));
    return std::string(text.get());
}

} // namespace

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

} // namespace pellwick::gtk
