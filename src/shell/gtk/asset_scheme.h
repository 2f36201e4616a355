// The embedded-asset scheme ("app://pellwick/..."): serves the start page's files decompressed,
// the document with the configuration's content security policy.
#pragma once

#include "config/app_config.h"

#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace pellwick::gtk {

// What the scheme answers for one request URI.
struct AssetResponse {
    int status = 404;
    std::string content_type = "text/plain";
    std::string body;
    std::string content_security_policy; // empty: no header
};
[[nodiscard]] AssetResponse asset_response(std::string_view uri, const config::Config& config);

// Registers the scheme on `context` and makes it display-isolated, so that no page of another
// scheme can navigate to, frame, load or fetch it. `config` must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const config::Config& config);

// "/index.html" -> "app://pellwick/index.html"; absolute URLs unchanged.
[[nodiscard]] std::string first_content_uri(std::string_view spec_url);

} // namespace pellwick::gtk
