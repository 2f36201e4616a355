/*
 * Asks the configured endpoints in order for a manifest and hands the first one that parses to
 * decide. Each endpoint is parsed as a URL, has its placeholders filled from the running version
 * and platform, and is parsed again before the request. Some failures end the check at once, while
 * others are remembered or noted and the next endpoint is tried. Only when no endpoint settles the
 * matter do those notes become the result.
 */
#include "updates/feed/manifest_check.h"

#include "url/url.h"

#include <algorithm>

namespace pellwick::updates {

namespace {

using shell::Error;
using shell::fail;

// The search resumes behind the inserted text, so a value that contains the placeholder itself
// cannot loop for ever. from must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Error at(std::string_view url, Error error) {
    error.message = url_for_log(url) + ": " + error.message;
    return error;
}

} // namespace

std::string percent_encode_version(std::string_view version) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : version) {
        // A plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // index outside HEX. "1.2.0+5" becomes "1.2.0%2B5", since "+" is 0x2B.
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x1F || c == 0x7F || c == '+' || c >= 0x80) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string fill_placeholders(std::string_view url, std::string_view version,
                              const Platform& platform) {
    std::string text(url);
    const std::string encoded_version = percent_encode_version(version);
    // Only the version is encoded; the platform's strings go in as they stand. The pointers refer
    // to a local and to the caller's platform, which both outlive the loops.
    const std::pair<const char*, const std::string*> values[] = {
        {"current_version", &encoded_version},
        {"target", &platform.target},
        {"arch", &platform.arch},
        {"bundle_type", &platform.bundle_type},
    };
    for (const auto& [name, value] : values)
        replace_all(text, std::string("%7B%7B") + name + "%7D%7D", *value);
    for (const auto& [name, value] : values)
        replace_all(text, std::string("{{") + name + "}}", *value);
    return text;
}

UpdateCheckResult check_for_update(const config::UpdateSettings& settings, const Version& running,
                                   const Platform& platform, HttpOptions http) {
    if (settings.endpoints.empty())
        return fail(Error::config("no update endpoint is configured"));
    http.body_limit = MANIFEST_BODY_LIMIT;
    // The deadline can only be shortened: a caller's 5 seconds stay, while 300 seconds or none
    // become 120.
    http.deadline = std::min(http.deadline.value_or(MANIFEST_DEADLINE), MANIFEST_DEADLINE);
    HttpClient client(std::move(http));
    const std::string version = running.to_string();

    // Holds the latest failure that let the loop go on. It outranks the collected statuses: if one
    // endpoint cannot be reached and the next answers 404, the transport error is reported.
    std::optional<Error> remembered;
    std::optional<UpdateManifest> manifest;
    std::string manifest_url;
    std::string unsuccessful; // the statuses outside 200-299, for the failure's reason
    for (const auto& endpoint : settings.endpoints) {
        auto configured = url::Url::parse(endpoint);
        if (!configured)
            return fail(Error::config("the endpoint is not a URL: " + url_for_log(endpoint)));
        auto url = url::Url::parse(fill_placeholders(configured->href(), version, platform));
        if (!url)
            return fail(at(endpoint, Error::invalid("not a URL after its placeholders")));
        const std::string href(url->href());

        auto response = client.get(href, "application/json");
        if (!response) {
            // An over-long body is an unreadable one: the check ends.
            if (response.error().kind == Error::Kind::Invalid)
                return fail(at(href, response.error()));
            remembered = at(href, response.error());
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            unsuccessful += (unsuccessful.empty() ? "" : ", ") + url_for_log(href) + " answered " +
                            std::to_string(response->status);
            continue;
        }
        // An answer of "no update", which ends the check without asking later endpoints and drops
        // any remembered failure. It must precede the parse, as the empty body would not pass as
        // JSON.
        if (response->status == 204)
            return std::nullopt;
        // A body that is not JSON ends the check, whereas JSON that is no valid manifest only
        // moves it on to the next endpoint.
        auto json = parse_manifest_json(response->body);
        if (!json)
            return fail(at(href, json.error()));
        auto parsed = parse_manifest(std::move(*json));
        if (!parsed) {
            remembered = at(href, parsed.error());
            continue;
        }
        // Without this, an earlier endpoint's failure would be returned below despite the good
        // manifest.
        remembered.reset();
        manifest = std::move(*parsed);
        manifest_url = href;
        break;
    }
    if (remembered)
        return fail(*remembered);
    if (!manifest)
        return fail(Error::not_found("no valid release manifest" +
                                     (unsuccessful.empty() ? "" : " (" + unsuccessful + ")")));
    // The first valid manifest is final: if it is not due or lacks this platform, no further
    // endpoint is asked.
    auto decided =
        decide(*manifest, running,
               settings.allow_downgrades ? AllowDowngrades::Yes : AllowDowngrades::No, platform);
    if (!decided)
        return fail(at(manifest_url, decided.error()));
    return decided;
}

} // namespace pellwick::updates
