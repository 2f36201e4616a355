#include "shell/capability.h"

#include "config/app_config.h"
#include "shell/web_view.h"
#include "url/url.h"

#include <algorithm>

namespace pellwick::shell {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

struct BuiltInPermission {
    std::string_view permission;
    std::string_view command;
};
constexpr BuiltInPermission BUILT_IN[] = {
    {START_DRAGGING_PERMISSION, START_DRAGGING_COMMAND},
    {TOGGLE_MAXIMIZE_PERMISSION, TOGGLE_MAXIMIZE_COMMAND},
};

} // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    if (pattern.ends_with('*'))
        return url.starts_with(pattern.substr(0, pattern.size() - 1));
    return url == pattern;
}

bool capability_covers(const Capability& capability, const PageCaller& caller) {
    if (!contains(capability.windows, caller.window_label))
        return false;
    auto url = url::Url::parse(caller.url);
    if (!url)
        return false;
    // The relay reports the document's origin and URL; they must tell the same story, or a page
    // that inherited an origin (about:blank, say) would pass for what it is not. Embedded pages
    // are served under the asset scheme and host, whose URLs have opaque origins by the URL
    // Standard, so their pairing is checked by scheme and host.
    if (caller.origin == ASSET_ORIGIN)
        return capability.local && url->scheme() == ASSET_SCHEME && url->host() == ASSET_HOST;
    if (url->origin().serialize() != caller.origin)
        return false;
    return std::any_of(capability.remote_urls.begin(), capability.remote_urls.end(),
                       [&](const std::string& p) { return url_pattern_matches(p, url->href()); });
}

Status check_command(const std::vector<Capability>& granted, const config::Config& config,
                     const PageCaller& caller, std::string_view command) {
    bool allowed = false;
    bool denied = false;
    for (const auto& capability : granted) {
        if (!capability_covers(capability, caller))
            continue;
        for (const auto& permission : capability.permissions) {
            for (const auto& b : BUILT_IN)
                if (permission == b.permission && command == b.command)
                    allowed = true;
            for (const auto& p : config.permissions) {
                if (p.identifier != permission)
                    continue;
                allowed = allowed || contains(p.commands_allowed, command);
                denied = denied || contains(p.commands_denied, command);
            }
        }
    }
    if (!allowed || denied)
        return fail(Error::denied(std::string(command) + " not allowed"));
    return {};
}

} // namespace pellwick::shell
