// The bridge's messages: a page call the extension handed over, answered by the core.
#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/web_process/messages.h"
#include "shell/gtk/web_window.h"

namespace pellwick::gtk {

using shell::fail;
using shell::Result;

void WebWindow::answer_page_call(WebKitUserMessage* message) {
    Result<std::string> answer = fail(shell::Error::invalid("malformed page call"));
    try {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
            const gchar *payload = nullptr, *origin = nullptr, *href = nullptr;
            g_variant_get(parameters, "(&s&s&s)", &payload, &origin, &href);
            auto call = parse_bridge_payload(payload);
            if (call)
                answer = m_app.handle_page_call(*this, shell::PageCaller{label(), origin, href},
                                                call->command, call->args_json);
            else
                answer = fail(call.error());
        }
    } catch (...) {
        answer = fail(shell::Error::platform("the call failed"));
    }
    // A GVariant string must be UTF-8; an error message may quote what the page sent.
    const std::string& text = answer ? *answer : answer.error().message;
    GCharPtr valid(g_utf8_make_valid(text.data(), gssize(text.size())));
    GVariant* reply = g_variant_new("(bs)", gboolean(bool(answer)), valid.get());
    webkit_user_message_send_reply(message, webkit_user_message_new(BRIDGE_CALL, reply));
}

} // namespace pellwick::gtk
