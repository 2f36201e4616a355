// The update manifest that an endpoint serves, the platform it is read for, and what a check
// yields.
//
//   auto json = parse_manifest_json(body);
//   auto manifest = parse_manifest(std::move(*json));
//   auto offer = decide(*manifest, running, AllowDowngrades::No, Platform::running());
#pragma once

#include "base/result.h"
#include "updates/feed/semver.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::updates {

// The values a manifest is read for: target, arch and bundle type of the running build.
struct Platform {
    std::string target, arch, bundle_type;

    // This build: on Linux "linux", the build's arch ("x86_64", "aarch64"), and "folder", the
    // self-contained application folder that an update replaces.
    [[nodiscard]] static Platform running();
    // The keys of "platforms" tried in order: target-arch-bundle, then target-arch (only the
    // latter without a bundle type).
    [[nodiscard]] std::array<std::string, 2> keys() const;
};

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    Version version; // after leading "v"s are removed
    std::optional<std::string> notes;
    std::optional<std::string> pub_date; // RFC 3339, as given
    // "rollout": {"percent": P}: the share of installations (0 to 100) the release is offered to
    // so far; absent, every installation.
    std::optional<double> rollout_percent;
    // The per-platform form; the top-level url and signature are then ignored.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    // The single-package form (both present when "platforms" is absent).
    std::optional<PlatformEntry> package;
    nlohmann::json raw;
};

struct UpdateOffer {
    std::string version;         // normalised: no leading "v"
    std::string current_version; // the running version
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<double> rollout_percent;
    std::string download_url;
    std::string signature;
    nlohmann::json raw; // the manifest as received
};

// No update (empty), an offer, or a failure.
using UpdateCheckResult = shell::Result<std::optional<UpdateOffer>>;

enum class AllowDowngrades { No, Yes };

// Deeper JSON is refused before it is built: a manifest needs three levels, and a document nested
// without bound would exhaust the stack of whatever walks it recursively (copy, comparison, dump).
inline constexpr size_t MANIFEST_DEPTH_LIMIT = 32;

// The body as JSON when it is JSON nested at most MANIFEST_DEPTH_LIMIT deep; otherwise Invalid.
[[nodiscard]] shell::Result<nlohmann::json> parse_manifest_json(std::string_view text);

// Unknown members are ignored; an error (Invalid) names what is wrong. The document becomes the
// manifest's `raw`.
[[nodiscard]] shell::Result<UpdateManifest> parse_manifest(nlohmann::json json);
// The same from the body's bytes; a body that is not JSON is an error too.
[[nodiscard]] shell::Result<UpdateManifest> parse_manifest(std::string_view text);

// RFC 3339 date-time (e.g. "2026-12-19T08:00:00Z", "2026-12-19t08:00:00.5+01:00").
[[nodiscard]] bool is_rfc3339(std::string_view text);

// The entry this platform installs: the first of its keys present in "platforms", or the
// single package whatever the platform. No key present fails.
[[nodiscard]] shell::Result<PlatformEntry> choose_entry(const UpdateManifest& manifest,
                                                        const Platform& platform);

// Due when the manifest ranks strictly above the running version (with downgrades allowed:
// when it differs). Only then is the platform entry chosen; no entry for the platform fails.
[[nodiscard]] UpdateCheckResult decide(const UpdateManifest& manifest, const Version& running,
                                       AllowDowngrades downgrades, const Platform& platform);

} // namespace pellwick::updates
