// Semantic versions (semver.org 2.0.0): parsing and precedence.
//
//   auto v = Version::parse("1.0.0-beta.1+exp.sha");
//   if (v && compare(*v, *Version::parse("0.2.0")) > 0) ...
//
// Numeric identifiers are kept as their digit text, so a number of any length is compared
// exactly (by length, then digit by digit) and never overflows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

struct Version {
    std::string major, minor, patch; // digit texts without leading zeros
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers

    // Exactly the grammar of SemVer 2.0.0; no leading "v", no surrounding space, ASCII only.
    [[nodiscard]] static std::optional<Version> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    bool operator==(const Version&) const = default;
};

// Removes every leading "v" (the manifest and the signed version may carry them).
[[nodiscard]] std::string_view strip_leading_v(std::string_view text);

// Precedence: <0, 0 or >0. Major, minor and patch numerically; a release above its pre-releases;
// pre-release identifiers field by field (numeric below alphanumeric, a prefix below the longer
// list). Build metadata is the final tie-break, ordered by the same field rules, none lowest.
[[nodiscard]] int compare(const Version& a, const Version& b);

} // namespace pellwick::updates
