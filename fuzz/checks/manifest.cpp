// The manifest body as the update check reads it, and the decision made from what it accepts;
// and semantic versions on their own, since the decision rests on their order.

#include "updates/feed/manifest.h"

#include "checks.h"
#include "updates/feed/semver.h"
#include "url/url.h"

#include <nlohmann/json.hpp>

namespace pellwick::fuzz {

namespace {

using updates::AllowDowngrades;
using updates::compare;
using updates::Platform;
using updates::UpdateManifest;
using updates::Version;

// Reduces an order to -1, 0 or 1, because only the direction of `compare` matters here: results of
// 5 one way and -2 the other still count as opposites.
int sign(int order) {
    return (order > 0) - (order < 0);
}

// Parsing is exact, so an accepted text is its own serialisation; the order is antisymmetric and
// ties only equal versions.
Finding check_versions(std::string_view input) {
    // Without a newline `split` is npos, so `substr(0, split)` takes the whole input and the round
    // trip below is still checked on a lone version.
    const size_t split = input.find('\n');
    const auto a = Version::parse(input.substr(0, split));
    if (a && a->to_string() != input.substr(0, split))
        return "version " + a->to_string() + " does not serialise to its text";
    // The npos test also guards the next line: npos + 1 wraps to 0 and would read the whole input
    // again as the second version.
    if (!a || split == std::string_view::npos)
        return std::nullopt;
    const auto b = Version::parse(input.substr(split + 1));
    if (!b)
        return std::nullopt;
    if (compare(*a, *a) != 0)
        return "version " + a->to_string() + " is not equal to itself";
    if (sign(compare(*a, *b)) != -sign(compare(*b, *a)))
        return a->to_string() + " and " + b->to_string() + " are not ordered antisymmetrically";
    // Checked in both directions: a tie between unequal versions is a finding, and so is a nonzero
    // order between equal ones.
    if ((compare(*a, *b) == 0) != (*a == *b))
        return a->to_string() + " and " + b->to_string() + " tie but differ";
    return std::nullopt;
}

// The first "platforms" key of `platform` present in the manifest's JSON.
const nlohmann::json* json_entry(const nlohmann::json& json, const Platform& platform) {
    // `at` throws when the key is missing, so this is called only once the parsed manifest is
    // known to have platforms. The pointer returned points into `json` and lives no longer than
    // it.
    const auto& platforms = json.at("platforms");
    for (const auto& key : platform.keys())
        if (platforms.contains(key))
            return &platforms.at(key);
    return nullptr;
}

// Works out the expected outcome from the raw JSON and compares it with what `decide` returns.
// That result has two layers: an error outside, and inside a success that may be empty, meaning no
// update.
Finding check_decision(const UpdateManifest& manifest, const nlohmann::json& json,
                       const Version& running, const Platform& platform) {
    for (auto downgrades : {AllowDowngrades::No, AllowDowngrades::Yes}) {
        const auto result = updates::decide(manifest, running, downgrades, platform);
        const int order = compare(manifest.version, running);
        // For a running 0.2.0, a manifest at 0.1.0 gives a negative order and is due only in the
        // downgrade pass; 0.3.0 is due in both passes, and 0.2.0 in neither.
        const bool due = downgrades == AllowDowngrades::Yes ? order != 0 : order > 0;
        if (!due) {
            // Only an empty success passes. The platform has not been looked at yet, so a manifest
            // lacking its package must still succeed when nothing is due.
            if (!result || *result)
                return "an update that is not due is offered or fails against " +
                       running.to_string();
            continue;
        }
        // Without a platforms map the package sits at the top level, so the root object serves as
        // the entry for whichever platform is asked.
        const nlohmann::json* entry = &json;
        if (manifest.platforms)
            entry = json_entry(json, platform);
        // Due but with no entry for this platform: `decide` must report an error, and an empty
        // success counts as an offer here.
        if (!entry) {
            if (result)
                return std::string("a due update without a package for the platform is offered");
            continue;
        }
        if (!result || !*result)
            return "a due update is not offered against " + running.to_string() + ": " +
                   (result ? std::string("no update") : result.error().message);
        const auto& offer = **result;
        if (offer.version != manifest.version.to_string() ||
            offer.current_version != running.to_string())
            return "the offer names " + offer.version + " against " + offer.current_version;
        // `is_object` has to come first, since `value` throws on anything but an object. A missing
        // member reads as "" and so differs from a non-empty offer.
        if (!entry->is_object() || entry->value("url", "") != offer.download_url ||
            entry->value("signature", "") != offer.signature)
            return "the offer's package is not the manifest's entry for the platform";
        if (!url::Url::parse(offer.download_url))
            return "the offer's download URL does not parse: " + offer.download_url;
    }
    return std::nullopt;
}

} // namespace

Finding check_manifest(std::string_view input) {
    if (auto finding = check_versions(input))
        return finding;

    const auto manifest = updates::parse_manifest(input);
    if (!manifest)
        return std::nullopt;
    // The false argument turns parse exceptions off; malformed text yields a discarded value,
    // which the next test catches.
    const auto json = nlohmann::json::parse(input, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::string("a manifest that is not a JSON object was accepted");

    // The version is the member's text without its leading "v"s.
    const auto& member = json.contains("version") ? json["version"] : json.value("name", json);
    // With neither "version" nor "name" present, `member` is the whole object, so this test also
    // covers a missing version.
    if (!member.is_string())
        return std::string("a manifest without a version text was accepted");
    const auto version = Version::parse(updates::strip_leading_v(member.get<std::string>()));
    if (!version || *version != manifest->version)
        return "the manifest's version " + manifest->version.to_string() + " is not its member " +
               member.dump();
    if (!manifest->platforms && !manifest->package)
        return std::string("a manifest with no package at all was accepted");

    const Version running = *Version::parse("0.2.0");
    // The first platform depends on the machine running the check; the fixed one gives the same
    // coverage everywhere.
    for (const auto& platform : {Platform::running(), Platform{"darwin", "x86_64", "app"}}) {
        if (auto finding = check_decision(*manifest, json, running, platform))
            return finding;
        // The running version itself is never due.
        if (auto finding = check_decision(*manifest, json, manifest->version, platform))
            return finding;
    }
    return std::nullopt;
}

} // namespace pellwick::fuzz
