/*
 * Fills one Config from three sources: the build settings, texts and flags fixed here, and the
 * icon bytes defined in another source file. No step reports failure. The record is returned by
 * value, so a caller may change its own copy, as the deep-link check does with signin_host.
 */
#include "config/app_config.h"

#include "config/build_settings.h"

#include <array>

namespace pellwick::config {

// Rendered from the application icon at build time (window_icon.cpp).
extern const std::array<unsigned char, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> WINDOW_ICON_RGBA;

std::string content_security_policy(std::string_view production_origin,
                                    std::string_view development_origin) {
    std::string csp = "default-src 'self'; connect-src ";
    csp += production_origin;
    csp += ' ';
    csp += development_origin;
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
    config.content_security_policy = content_security_policy(bs::FALLBACK_ORIGIN, bs::DEV_ORIGIN);
    config.url_schemes = {"pellwick"};
    config.updates.endpoints = {std::string(bs::UPDATE_ENDPOINT)};
    config.updates.pubkey = bs::UPDATE_PUBKEY;
    // The update flags not set here, such as allow_downgrades and insecure_transport, keep their
    // false defaults from UpdateSettings.
    config.updates.require_signed_version = true;
    config.updates.extra_ca_file = bs::UPDATE_CA_FILE;
    // Entries follow the member order of Permission: identifier, allowed commands, denied
    // commands.
    config.permissions = {
        {"allow-set-unread", {"set_unread"}, {}},
        {"deny-set-unread", {}, {"set_unread"}},
    };
    config.support_email = bs::SUPPORT_EMAIL;
    config.signin_host = bs::SIGNIN_HOST;
    return config;
}

} // namespace pellwick::config
