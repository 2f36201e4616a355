// The page bridge. A page calls `window.__PELLWICK__.invoke(command, args)`; the call travels as a
// CustomEvent on the top document to a relay that lives in an isolated script world (invisible to
// pages), which adds the document's own origin and URL and hands it to the web process's extension,
// which sends it to the window as a user message. The native side only reads the message; who may
// call what is the core's capability check.
//
//   page world:      invoke() -> CustomEvent CALL_EVENT {detail: JSON text} on document
//   bridge world:    relay -> the extension's native call(payload, origin, href, answer, id)
//   web extension:   user message BRIDGE_CALL (s payload, s origin, s href) to the web view
//                    (the messages between the two processes: web_process/messages.h)
//   window:          parse_bridge_payload -> AppBase::handle_page_call -> reply (b ok, s text)
//   bridge world:    CustomEvent REPLY_EVENT {detail: JSON text} on document -> promise settles
//
// A user message rather than a script message handler: a script message makes the UI process
// start a JavaScript engine of its own only to read and answer it (about 1 MiB, measured).
//
// Both scripts run in the top frame only, so frames (which cannot reach the top document when
// cross-origin) have no way in. Drag regions (`data-drag-region`) are handled by the relay itself.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace pellwick::gtk {

// Default world, top frame, document start: the page's scripting interface.
[[nodiscard]] std::string page_interface_script();
// The bridge world, top frame, before the document's scripts: the relay and the drag regions. A
// function expression the extension calls with its native `call(payload, origin, href, answer,
// id)`; the extension calls `answer(id, ok, text)` once, with the answer's JSON text when `ok`, or
// else an error message.
[[nodiscard]] std::string relay_script();

struct BridgeCall {
    std::string command;
    std::string args_json; // "null" when the page gave none
};
// Reads the payload a page sent: {"command": text, "args": JSON text}. Anything else is refused.
[[nodiscard]] shell::Result<BridgeCall> parse_bridge_payload(std::string_view payload);

} // namespace pellwick::gtk
