/*
 * Parses version texts into digit strings and identifier lists, writes them back, and orders two
 * versions. Parsing cuts the text from the right: build metadata, then the pre-release, then the
 * three-part core. Each piece goes through the same dot splitter, and the pre-release and core
 * then meet stricter digit rules. Comparison walks the fields from most to least significant and
 * stops at the first difference.
 */
#include "updates/feed/semver.h"

#include <algorithm>

namespace pellwick::updates {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, is_digit);
}

// "0" or a digit string without a leading zero.
bool is_numeric_identifier(std::string_view s) {
    return !s.empty() && all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Splits at "."; every identifier must be non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        size_t dot = text.find('.');
        std::string_view id = text.substr(0, dot);
        // An empty piece fails, so "", "1..2" and "1." are all refused: after a trailing dot the
        // loop runs once more on empty text.
        if (id.empty() || !std::ranges::all_of(id, is_identifier_char))
            return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

int compare_numbers(std::string_view a, std::string_view b) {
    // Leading zeros (allowed in build metadata) do not change the value.
    while (a.size() > 1 && a[0] == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0')
        b.remove_prefix(1);
    // With leading zeros gone the longer digit string is the larger number, "10" over "9"; at
    // equal length text order is numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_text(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = all_digits(a[i]), nb = all_digits(b[i]);
        int c;
        if (na && nb) {
            c = compare_numbers(a[i], b[i]);
            if (c == 0) // "01" and "1" in build metadata: still a total order
                c = compare_text(a[i], b[i]);
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else {
            c = compare_text(a[i], b[i]);
        }
        if (c != 0)
            return c;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

} // namespace

std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    // The plus is looked for first because build metadata may hold hyphens: in "1.0.0+a-b" the
    // hyphen must not start a pre-release.
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1));
        if (!build)
            return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to identifiers, so "1.0.0-x-y" has the
    // single pre-release identifier "x-y".
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1));
        if (!pre)
            return std::nullopt;
        // Build metadata skips this check, so "1.0.0+01" parses while "1.0.0-01" does not.
        for (const auto& id : *pre)
            if (all_digits(id) && !is_numeric_identifier(id))
                return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = identifiers(text);
    if (!core || core->size() != 3)
        return std::nullopt;
    // The splitter lets letters and leading zeros through, so "1.x.0" and "1.02.0" get this far
    // and are refused here.
    for (const auto& n : *core)
        if (!is_numeric_identifier(n))
            return std::nullopt;
    v.major = (*core)[0];
    v.minor = (*core)[1];
    v.patch = (*core)[2];
    return v;
}

std::string Version::to_string() const {
    std::string out = major + "." + minor + "." + patch;
    for (size_t i = 0; i < pre.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre[i];
    for (size_t i = 0; i < build.size(); ++i)
        out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

int compare(const Version& a, const Version& b) {
    for (auto part : {&Version::major, &Version::minor, &Version::patch})
        if (int c = compare_numbers(a.*part, b.*part); c != 0)
            return c;
    // Must come before the list comparison, which ranks a shorter list lower and would put 1.0.0
    // below 1.0.0-beta.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre); c != 0)
        return c;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

} // namespace pellwick::updates
