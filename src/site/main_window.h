// The main window as the features below start-up know it: its label, and bringing it forward
// (reopen, a sign-in link, a notification click, the Window menu).
#pragma once

#include "shell/window.h"

#include <string_view>

namespace pellwick {

inline constexpr std::string_view MAIN_WINDOW = "main";

// The program's own page for a page whose web process ended and did not come back.
inline constexpr std::string_view STOPPED_PAGE_URL = "app://pellwick/stopped.html";
// Where that page's button, and Reload on it, ask to go: no page of its own, only a request that
// the core answers with the page that stopped.
inline constexpr std::string_view LOAD_AGAIN_URL = "app://pellwick/load-again";

// Whether `address` is the stopped page (whatever its query or fragment).
[[nodiscard]] bool is_stopped_page(std::string_view address);
// Whether `address` is the request to load the stopped page's page again.
[[nodiscard]] bool is_load_again_request(std::string_view address);

// Un-minimise, show, focus; each failure ignored. Any thread.
void bring_to_front(shell::Window& window);

} // namespace pellwick
