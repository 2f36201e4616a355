// The messages between the window and its web process's extension about navigations whose frame
// the window cannot tell (see WebWindow's policy handling). Plain constants: the extension and the
// window share them.
#pragma once

namespace pellwick::gtk::frames {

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

} // namespace pellwick::gtk::frames
