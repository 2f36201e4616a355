// Capabilities: which pages of which windows may call which commands through the page bridge.
// The check is the shell's and portable; every backend asks it before dispatching a page call.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellwick::config {
struct Config;
}

namespace pellwick::shell {

// Built-in window commands and the permissions that allow them.
inline constexpr std::string_view START_DRAGGING_COMMAND = "window:start_dragging";
inline constexpr std::string_view TOGGLE_MAXIMIZE_COMMAND = "window:toggle_maximize";
inline constexpr std::string_view START_DRAGGING_PERMISSION = "window:allow-start-dragging";
inline constexpr std::string_view TOGGLE_MAXIMIZE_PERMISSION =
    "window:allow-internal-toggle-maximize";

struct Capability {
    std::string identifier;
    std::string description;
    bool local = false;                   // applies to the shell's embedded pages
    std::vector<std::string> remote_urls; // URL patterns; a trailing "*" matches any rest
    std::vector<std::string> windows;     // window labels
    std::vector<std::string> permissions;
};

// Who is calling: the window and the page's own origin and URL, as the bridge relay reports them.
struct PageCaller {
    std::string window_label;
    std::string origin; // serialised origin of the calling document
    std::string url;    // URL of the calling document
};

// Whether `capability` applies to the caller's page and window.
[[nodiscard]] bool capability_covers(const Capability& capability, const PageCaller& caller);

// Whether `pattern` matches the serialised `url`: exact, or a trailing "*" standing for any rest.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Allows `command` for `caller` when a granted capability covers it with a permission that
// allows the command (from the program's manifest or the built-in window permissions) and no
// covering permission denies it.
[[nodiscard]] Status check_command(const std::vector<Capability>& granted,
                                   const config::Config& config, const PageCaller& caller,
                                   std::string_view command);

} // namespace pellwick::shell
