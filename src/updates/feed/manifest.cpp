/*
 * Turns the text of an update manifest into a checked structure and decides from it whether the
 * running build is due an update. The text first passes a parse that only measures nesting, then
 * one that builds the document; parse_manifest checks the members it knows and moves the document
 * itself into the result. decide compares versions first and looks up the platform's package only
 * for a release that is due. Failures travel back as shell::Result values, and each step stops at
 * the first problem it meets.
 */
#include "updates/feed/manifest.h"

#include "url/url.h"

namespace pellwick::updates {

namespace {

using shell::Error;
using shell::fail;
using Json = nlohmann::json;

// The range is checked before any character is read, so a field running past the end yields false
// instead of an out-of-bounds read.
bool digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Checks nothing itself: the caller must have passed the same range through digits. The widths
// used here are 2 and 4, so the value stays at or below 9999.
int number(std::string_view s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

// An optional member that may also be null; present with another type is an error.
shell::Result<std::optional<std::string>> optional_string(const Json& object, const char* name) {
    // Gives three outcomes: an error for a wrong type, an empty optional for absent or null, and
    // otherwise the string. Callers test the Result first and the optional second, hence their
    // double dereference.
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return fail(Error::invalid(std::string("\"") + name + "\" is not a string"));
    return it->get<std::string>();
}

shell::Result<PlatformEntry> entry(const Json& object, std::string_view where) {
    if (!object.is_object())
        return fail(Error::invalid(std::string(where) + " is not an object"));
    auto url = optional_string(object, "url");
    auto signature = optional_string(object, "signature");
    if (!url || !signature)
        return fail(!url ? url.error() : signature.error());
    if (!*url)
        return fail(Error::invalid(std::string(where) + " has no \"url\""));
    if (!*signature)
        return fail(Error::invalid(std::string(where) + " has no \"signature\""));
    // The parse is only a test; the entry keeps the URL exactly as the manifest spells it.
    if (!url::Url::parse(**url))
        return fail(Error::invalid(std::string(where) + ": \"url\" is not an absolute URL"));
    return PlatformEntry{std::move(**url), std::move(**signature)};
}

// Only counts the nesting; the values themselves are read by a second, bounded parse.
class DepthCheck {
public:
    bool too_deep = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(Json::string_t&) { return true; }
    bool start_object(size_t) { return enter(); }
    bool start_array(size_t) { return enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    // Answering false makes sax_parse return false on malformed text rather than throw.
    bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

private:
    // Returning false stops sax_parse, and too_deep then tells this case from a syntax error. With
    // the limit at 32, a 32nd level is accepted and the 33rd ends the parse.
    bool enter() {
        too_deep = ++m_depth > MANIFEST_DEPTH_LIMIT;
        return !too_deep;
    }
    bool leave() {
        --m_depth;
        return true;
    }
    size_t m_depth = 0;
};

} // namespace

Platform Platform::running() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#else
#error "no update arch is defined for this processor"
#endif
#if defined(__APPLE__)
    return {"darwin", arch, "app"};
#else
    return {"linux", arch, "folder"};
#endif
}

std::array<std::string, 2> Platform::keys() const {
    // The array has a fixed size of two, so without a bundle type the same key stands twice and
    // the second lookup merely repeats the first.
    if (bundle_type.empty())
        return {target + "-" + arch, target + "-" + arch};
    return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

// Twenty characters is the shortest accepted form, as in "2026-12-19T08:00:00Z". That length is
// tested before the first direct index, which is what makes the fixed offsets up to the seconds
// readable without further checks.
bool is_rfc3339(std::string_view s) {
    // full-date: YYYY-MM-DD
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2))
        return false;
    int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes DAYS. 2024 is a leap year, so February allows 28 + 1
    // = 29 days; 1900 divides by 100 but not by 400 and stays at 28.
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    // "T" time: HH:MM:SS[.frac]
    if ((s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
        s[16] != ':' || !digits(s, 17, 2))
        return false;
    // Second 60 is let through for leap seconds, in any minute and not just at 23:59.
    if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60)
        return false;
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            ++at;
        if (at == start)
            return false;
    }
    // offset: Z or +HH:MM / -HH:MM
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z'))
        return at + 1 == s.size();
    // The length test must come first: if the text ends right after a fraction, it fails before
    // s[at] is read. For "2026-12-19T08:00:00+01:00", at is 19 and 19 + 6 equals the size, 25.
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2) ||
        s[at + 3] != ':' || !digits(s, at + 4, 2))
        return false;
    return number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
}

shell::Result<Json> parse_manifest_json(std::string_view text) {
    DepthCheck depth;
    if (!Json::sax_parse(text, &depth)) {
        if (depth.too_deep)
            return fail(Error::invalid("the manifest nests deeper than " +
                                       std::to_string(MANIFEST_DEPTH_LIMIT) + " levels"));
        return fail(Error::invalid("the manifest is not JSON"));
    }
    // The last argument turns exceptions off, so a failed parse comes back as a discarded value,
    // tested next.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded())
        return fail(Error::invalid("the manifest is not JSON"));
    return json;
}

shell::Result<UpdateManifest> parse_manifest(Json json) {
    if (!json.is_object())
        return fail(Error::invalid("the manifest is not a JSON object"));
    UpdateManifest manifest;

    // "name" stands in only when "version" is absent altogether. A "version" that is null is still
    // chosen and then fails as missing.
    const char* version_member = json.contains("version") ? "version" : "name";
    auto version_text = optional_string(json, version_member);
    if (!version_text)
        return fail(version_text.error());
    if (!*version_text)
        return fail(Error::invalid("the manifest has no \"version\""));
    auto version = Version::parse(strip_leading_v(**version_text));
    if (!version)
        return fail(Error::invalid("\"" + **version_text + "\" is not a semantic version"));
    manifest.version = std::move(*version);

    auto notes = optional_string(json, "notes");
    if (!notes)
        return fail(notes.error());
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(json, "pub_date");
    if (!pub_date)
        return fail(pub_date.error());
    if (*pub_date && !is_rfc3339(**pub_date))
        return fail(Error::invalid("\"pub_date\" is not an RFC 3339 time: " + **pub_date));
    manifest.pub_date = std::move(*pub_date);

    if (auto rollout = json.find("rollout"); rollout != json.end() && !rollout->is_null()) {
        // A "rollout" that is not an object gets its end iterator here, and the condition below
        // rejects it before percent is compared or read. The range test is written as a negation
        // so that a NaN, which fails both comparisons, is refused as well.
        auto percent = rollout->is_object() ? rollout->find("percent") : rollout->end();
        if (!rollout->is_object() || percent == rollout->end() || !percent->is_number() ||
            !(percent->get<double>() >= 0 && percent->get<double>() <= 100))
            return fail(Error::invalid("\"rollout\" is not {\"percent\": 0 to 100}"));
        manifest.rollout_percent = percent->get<double>();
    }

    auto platforms = json.find("platforms");
    if (platforms != json.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail(Error::invalid("\"platforms\" is not an object"));
        // An empty "platforms" object still counts as the per-platform form: it parses, but
        // choose_entry will find no key in it.
        manifest.platforms.emplace();
        for (const auto& [key, value] : platforms->items()) {
            // One bad entry fails the whole manifest, even if it belongs to a platform other than
            // the running one.
            auto e = entry(value, "platform \"" + key + "\"");
            if (!e)
                return fail(e.error());
            manifest.platforms->emplace(key, std::move(*e));
        }
    } else {
        auto package = entry(json, "the manifest");
        if (!package)
            return fail(package.error());
        manifest.package = std::move(*package);
    }
    // Moved last, because the lookups and iterators above refer into this document.
    manifest.raw = std::move(json);
    return manifest;
}

shell::Result<UpdateManifest> parse_manifest(std::string_view text) {
    auto json = parse_manifest_json(text);
    if (!json)
        return fail(json.error());
    return parse_manifest(std::move(*json));
}

shell::Result<PlatformEntry> choose_entry(const UpdateManifest& manifest,
                                          const Platform& platform) {
    // The dereference relies on parse_manifest, which fills package whenever it leaves platforms
    // empty; a manifest built any other way must keep that rule.
    if (!manifest.platforms)
        return *manifest.package;
    for (const auto& key : platform.keys()) {
        auto it = manifest.platforms->find(key);
        if (it != manifest.platforms->end())
            return it->second;
    }
    return fail(Error::not_found("the manifest has no package for " + platform.keys()[0]));
}

UpdateCheckResult decide(const UpdateManifest& manifest, const Version& running,
                         AllowDowngrades downgrades, const Platform& platform) {
    int order = compare(manifest.version, running);
    // With 1.3.0 running and 1.2.0 in the manifest, order is negative: no update by default, an
    // offer when downgrades are allowed. Equal versions are never due.
    bool due = downgrades == AllowDowngrades::Yes ? order != 0 : order > 0;
    if (!due)
        return std::nullopt;
    // Unsupported, which a check takes for "no update": the release's other platforms were
    // uploaded first, or its maker forgot to merge them.
    auto chosen = choose_entry(manifest, platform);
    if (!chosen)
        return fail(Error::unsupported("the release " + manifest.version.to_string() +
                                       " has no package for " + platform.keys()[0] + " yet"));
    // The rollout share is only passed along; it plays no part in this decision.
    return UpdateOffer{
        manifest.version.to_string(), running.to_string(), manifest.notes,    manifest.pub_date,
        manifest.rollout_percent,     chosen->url,         chosen->signature, manifest.raw};
}

} // namespace pellwick::updates
