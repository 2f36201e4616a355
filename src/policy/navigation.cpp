#include "policy/navigation.h"

namespace pellwick {

// NOTE: placeholder until the policy lands: everything stays in the window.
NavigationDecision classify_navigation(const url::Url&, const Site&, std::string_view) {
    return NavigationDecision::Allow;
}
NavigationDecision classify_navigation(const url::Url& url, const Site& site) {
    return classify_navigation(url, site, "");
}
shell::NavigationHandler make_navigation_handler(Site, shell::App&) {
    return [](std::string_view) { return true; };
}
shell::NewWindowHandler make_new_window_handler(Site, shell::App&) {
    return [](std::string_view) {};
}
shell::DownloadHandler make_download_handler(shell::App&) {
    return [](const shell::DownloadEvent&) { return true; };
}

} // namespace pellwick
