// What every page of the main window is given: the user agent, the bootstrap script, and the one
// capability `site`.
#pragma once

#include "config/build_settings.h"
#include "shell/capability.h"
#include "site/site.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

// Its last token names the configured version, so a site can tell an updated program apart.
inline constexpr std::string_view USER_AGENT_PREFIX =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15 Pellwick-Mac/";
inline const std::string USER_AGENT =
    std::string(USER_AGENT_PREFIX) + std::string(build_settings::VERSION);

// Dispatches the plain event "pellwick:refresh" on the page's window.
inline constexpr std::string_view REFRESH_SCRIPT =
    "window.dispatchEvent(new Event(\"pellwick:refresh\"))";

// `value` as a JSON string literal: quotes, backslash and control characters below 0x20 escaped,
// everything else unchanged.
[[nodiscard]] std::string json_string_literal(std::string_view value);

// One line, two statements: data-desktop="mac" on the root element; PELLWICK_ORIGIN on pages of
// the embedded-asset scheme.
[[nodiscard]] std::string page_bootstrap_script(const Site& site);
// The same, and on pages of the embedded-asset scheme PELLWICK_START_PATH: the site path the
// start page opens instead of its usual one, when given.
[[nodiscard]] std::string page_bootstrap_script(const Site& site,
                                                const std::optional<std::string>& start_path);

// The capability `site`: the embedded pages and the remote pages matching the site pattern, in
// the window `main`, may drag, toggle maximisation and call set_unread.
[[nodiscard]] shell::Capability site_capability(const Site& site);

} // namespace pellwick
