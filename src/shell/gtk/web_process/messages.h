// Everything the window and its web process's extension (web_extension.cpp) say to each other:
// the extension's initialisation data, the page bridge's call and the frames' messages. Plain
// constants, shared by both sides; the parameters are GVariant texts.
//
//   window -> extension, once per web process, as the web context's initialisation data:
//       (s relay, s top_link)   the bridge world's scripts (bridge.h, WebWindow::top_link_script)
//   extension -> window   BRIDGE_CALL (s payload, s origin, s href), replied (b ok, s text)
//   extension -> window   frames::READY, frames::TOP_LINK (s url), frames::TOP_NAVIGATION (s url)
//   window -> extension   frames::CHECK (s url, b proceeds_in_a_frame)
#pragma once

namespace pellwick::gtk {

// The isolated script world the extension runs the bridge's relay and the top-link watcher in.
inline constexpr const char* BRIDGE_WORLD = "pellwick-bridge";
// Extension -> window, a page call: (s payload, s origin, s href). The reply is (b ok, s text):
// the answer's JSON text, or the error's message.
inline constexpr const char* BRIDGE_CALL = "pellwick-bridge:native-call";

// Navigations whose frame the window cannot tell (see WebWindow's policy handling).
namespace frames {

// Extension -> window, once per page: the extension watches this page's loads.
inline constexpr const char* READY = "pellwick-frames:ready";
// Window -> extension, before the navigation is let go: (s url, b proceeds_in_a_frame).
inline constexpr const char* CHECK = "pellwick-frames:check";
// Extension -> window: (s url) was the top frame's; its load was stopped before anything was sent.
inline constexpr const char* TOP_NAVIGATION = "pellwick-frames:top";
// Extension -> window, from the bridge world's click handler: (s url) a click in the top document
// is following this link in the top frame.
inline constexpr const char* TOP_LINK = "pellwick-top-link";
// What a stopped load is turned into: a URL WebKit refuses without a request.
inline constexpr const char* REFUSED_URL = "pellwick-refused:";

} // namespace frames

} // namespace pellwick::gtk
