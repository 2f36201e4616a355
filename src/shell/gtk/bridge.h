// The page bridge. A page calls `window.__PELLWICK__.invoke(command, args)`; the call travels as a
// CustomEvent on the top document to a relay that lives in an isolated script world (invisible to
// pages), which adds the document's own origin and URL and hands it to the native handler. The
// native side only reads the message; who may call what is the core's capability check.
//
//   page world:      invoke() -> CustomEvent CALL_EVENT {detail: JSON text} on document
//   bridge world:    relay -> webkit.messageHandlers.<HANDLER>.postMessage({payload, origin, href})
//   native:          read_bridge_message -> AppBase::handle_page_call -> reply (value or error)
//   bridge world:    CustomEvent REPLY_EVENT {detail: JSON text} on document -> promise settles
//
// Both scripts run in the top frame only, so frames (which cannot reach the top document when
// cross-origin) have no way in. Drag regions (`data-drag-region`) are handled by the relay itself.
#pragma once

#include "shell/error.h"

#include <string>
#include <string_view>

namespace pellwick::gtk {

inline constexpr const char* BRIDGE_WORLD = "pellwick-bridge";
inline constexpr const char* BRIDGE_HANDLER = "pellwick";

// Default world, top frame, document start: the page's scripting interface.
[[nodiscard]] std::string page_interface_script();
// The bridge world, top frame, document start: the relay and the drag regions.
[[nodiscard]] std::string relay_script();

struct BridgeCall {
    std::string command;
    std::string args_json; // "null" when the page gave none
};
// Reads the payload a page sent: {"command": text, "args": JSON text}. Anything else is refused.
[[nodiscard]] shell::Result<BridgeCall> parse_bridge_payload(std::string_view payload);

} // namespace pellwick::gtk
