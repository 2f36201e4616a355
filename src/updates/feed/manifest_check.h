// The check: fetch the manifest from the endpoints in order and decide whether an update is due.
#pragma once

#include "config/app_config.h"
#include "updates/feed/http.h"
#include "updates/feed/manifest.h"
#include "updates/feed/semver.h"

#include <chrono>
#include <string>
#include <string_view>

namespace pellwick::updates {

// A manifest body longer than this is unreadable.
inline constexpr uint64_t MANIFEST_BODY_LIMIT = 1024 * 1024;
// Every manifest request ends within this, however the server paces its answer.
inline constexpr std::chrono::milliseconds MANIFEST_DEADLINE = std::chrono::seconds(120);

// The version for a URL: bytes 0x00-0x1F, 0x7F, "+" and 0x80 and above become %XX.
[[nodiscard]] std::string percent_encode_version(std::string_view version);

// Replaces the placeholders, percent-encoded forms first ("%7B%7Bcurrent_version%7D%7D", ...,
// then "{{current_version}}", ...).
[[nodiscard]] std::string fill_placeholders(std::string_view url, std::string_view version,
                                            const Platform& platform);

// A URL as a log may show it: without user name, password, query or fragment, which may carry
// credentials.
[[nodiscard]] std::string url_for_log(std::string_view url);

// At most one GET per endpoint, with Accept "application/json" and `http`'s user agent and TLS
// settings (its body limit is replaced by MANIFEST_BODY_LIMIT, its deadline is MANIFEST_DEADLINE
// at most). A failure's message names the endpoint it came from (as url_for_log shows it).
[[nodiscard]] UpdateCheckResult check_for_update(const config::UpdateSettings& settings,
                                                 const Version& running, const Platform& platform,
                                                 HttpOptions http);

} // namespace pellwick::updates
