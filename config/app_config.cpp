#include "config/app_config.h"

#include "config/build_settings.h"

#include <array>

namespace pellwick::config {

// Rendered from the application icon at build time (window_icon.cpp).
extern const std::array<unsigned char, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> WINDOW_ICON_RGBA;

std::string content_security_policy(std::string_view production_origin,
                                    std::string_view development_origin,
                                    std::string_view site_origin) {
    std::string csp = "default-src 'self'; connect-src ";
    csp += production_origin;
    csp += ' ';
    csp += development_origin;
    // A build for another site (a staging one) must let the start page probe it. Only a bare
    // origin is a source: anything else could change what the policy says.
    auto bare = [](std::string_view origin) {
        size_t authority = origin.find("://");
        if (authority == std::string_view::npos ||
            !(origin.substr(0, authority) == "https" || origin.substr(0, authority) == "http"))
            return false;
        std::string_view rest = origin.substr(authority + 3);
        return !rest.empty() && rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789.-:[]") == std::string_view::npos;
    };
    while (site_origin.ends_with('/'))
        site_origin.remove_suffix(1);
    if (!site_origin.empty() && site_origin != production_origin &&
        site_origin != development_origin && bare(site_origin)) {
        csp += ' ';
        csp += site_origin;
    }
    return csp;
}

Config make_config() {
    namespace bs = build_settings;
    Config config;
    config.product_name = "Pellwick";
    config.version = bs::VERSION;
    config.bundle_identifier = bs::BUNDLE_IDENTIFIER;
    config.package_name = "pellwick";
    config.description = "Pellwick for Mac";
    config.minimum_system_version = "10.13";
    config.window_icon.assign(WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end());
    config.global_page_interface = true;
    config.content_security_policy =
        content_security_policy(bs::FALLBACK_ORIGIN, bs::DEV_ORIGIN, bs::SITE_ORIGIN);
    config.url_schemes = {"pellwick"};
    config.updates.endpoints = {std::string(bs::UPDATE_ENDPOINT)};
    config.updates.pubkey = bs::UPDATE_PUBKEY;
    config.updates.require_signed_version = true;
    config.updates.extra_ca_file = bs::UPDATE_CA_FILE;
    config.permissions = {
        {"allow-set-unread", {"set_unread"}, {}},
        {"deny-set-unread", {}, {"set_unread"}},
    };
    config.support_email = bs::SUPPORT_EMAIL;
    config.signin_host = bs::SIGNIN_HOST;
    return config;
}

} // namespace pellwick::config
