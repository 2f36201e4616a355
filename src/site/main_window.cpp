/*
 * Recognises the program's two special addresses by their parsed parts, and brings a window
 * forward.
 */
#include "site/main_window.h"

#include "url/url.h"

namespace pellwick {

namespace {

bool same_asset(std::string_view address, std::string_view asset) {
    auto url = url::Url::parse(address);
    auto wanted = url::Url::parse(asset);
    return url && wanted && url->scheme() == wanted->scheme() && url->host() == wanted->host() &&
           !url->port() && url->path() == wanted->path();
}

} // namespace

bool is_stopped_page(std::string_view address) {
    return same_asset(address, STOPPED_PAGE_URL);
}

bool is_load_again_request(std::string_view address) {
    return same_asset(address, LOAD_AGAIN_URL);
}

void bring_to_front(shell::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

} // namespace pellwick
