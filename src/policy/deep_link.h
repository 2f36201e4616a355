// Sign-in confirmation links of the application's URL scheme:
// pellwick://auth/confirm?token=...&next=/apps/...
#pragma once

#include "shell/app.h"
#include "site/site.h"
#include "url/url.h"

#include <optional>
#include <string>
#include <vector>

namespace pellwick {

// Pure. The confirmation target for the first valid link of a request, if any.
[[nodiscard]] std::optional<url::Url> confirmation_target(const std::vector<std::string>& urls,
                                                          const Site& site);

// The open-URL handler: navigates the main window to the target and brings it to the front;
// does nothing at all for a request without a valid link.
void handle_open_urls(shell::App& app, const Site& site, const std::vector<std::string>& urls);

} // namespace pellwick
