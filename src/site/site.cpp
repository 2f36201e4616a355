#include "site/site.h"

#include "config/build_settings.h"

#include <cstdio>
#include <cstdlib>

namespace pellwick {

namespace {

std::optional<url::Url> acceptable_origin(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed || !(parsed->scheme() == "https" || parsed->scheme() == "http") ||
        !parsed->has_host())
        return std::nullopt;
    return parsed;
}

} // namespace

Site Site::resolve() {
    return resolve_from(build_settings::SITE_ORIGIN, build_settings::FALLBACK_ORIGIN);
}

Site Site::resolve_from(std::string_view origin_text, std::string_view fallback_text) {
    if (auto origin = acceptable_origin(origin_text))
        return Site(std::move(*origin));
    // The fallback must hold the same invariant as an accepted origin: every consumer relies on
    // a tuple origin with scheme https or http.
    auto fallback = acceptable_origin(fallback_text);
    if (!fallback) {
        std::fputs("fallback origin parses\n", stderr);
        std::abort();
    }
    return Site(std::move(*fallback));
}

std::string Site::origin_text() const {
    std::string text(m_origin.href());
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

std::optional<url::Url> Site::join(std::string_view path) const {
    return url::Url::parse(path, &m_origin);
}

bool Site::same_origin(const url::Url& url) const {
    return url.origin().same_origin(m_origin.origin());
}

} // namespace pellwick
