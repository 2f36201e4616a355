// The application's read-only configuration record: identity, the start page's content security
// policy, the URL scheme, the update settings and the permission data. Constructed once at start
// (see main/startup) from the build settings and shared read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace pellwick::config {

// A permission of the program's own manifest: which page commands it allows and denies.
struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct UpdateSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = true;
    bool allow_downgrades = false;
    bool insecure_transport = false;
    bool accept_invalid_certificates = false;
    bool accept_invalid_hostnames = false;
    // Development builds only: one more trusted CA file, for a local update server.
    std::string extra_ca_file;
};

// The default window icon's edge in pixels; its image is straight RGBA, row by row.
inline constexpr int WINDOW_ICON_SIZE = 32;

struct Config {
    std::string product_name;
    std::string version;
    std::string bundle_identifier;
    std::string package_name;
    std::string description;
    std::string minimum_system_version;
    std::vector<unsigned char> window_icon; // WINDOW_ICON_SIZE squared RGBA pixels
    bool global_page_interface = true;
    std::string content_security_policy;
    std::vector<std::string> url_schemes;
    UpdateSettings updates;
    std::vector<Permission> permissions;
    std::string support_email;
    std::string signin_host;
};

// Builds the record from the compiled-in build settings.
[[nodiscard]] Config make_config();

// "default-src 'self'; connect-src <production origin> <development origin>", and the site
// origin when it is neither and a bare http or https origin (no path, nothing but what a host
// and port are made of).
[[nodiscard]] std::string content_security_policy(std::string_view production_origin,
                                                  std::string_view development_origin,
                                                  std::string_view site_origin = {});

} // namespace pellwick::config
