// The site's in-app paths: the path prefixes that belong inside the application window.
#pragma once

#include <array>
#include <string_view>

namespace pellwick {

inline constexpr std::array<std::string_view, 10> APP_PATHS{
    "/apps", "/research", "/brainstorm", "/web",  "/alerts",
    "/settings", "/onboard", "/export", "/login", "/auth",
};

// `path` as the URL serialises it (percent-encoded, no query or fragment): equal to a prefix, or
// the prefix followed by "/". Byte for byte; nothing is decoded.
[[nodiscard]] bool is_app_path(std::string_view path);

} // namespace pellwick
