// The site origin: where the application's user interface is served from. Resolved once at start
// and immutable; consumers keep their own copies.
#pragma once

#include "url/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

class Site {
public:
    // The build's origin text, else the fallback origin text.
    [[nodiscard]] static Site resolve();
    // Accepts `origin_text` when it parses with scheme "https" or "http" and a host; otherwise
    // takes `fallback_text`, and ends the process with "fallback origin parses" if even that
    // fails those tests.
    [[nodiscard]] static Site resolve_from(std::string_view origin_text,
                                           std::string_view fallback_text);

    const url::Url& origin() const { return m_origin; }
    // The serialisation with every trailing "/" removed.
    [[nodiscard]] std::string origin_text() const;
    // `path` resolved against the origin (URL Standard); nullopt when it does not parse.
    [[nodiscard]] std::optional<url::Url> join(std::string_view path) const;
    // Whether `url` has a tuple origin equal to the site's (blob URLs: the origin of their path).
    [[nodiscard]] bool same_origin(const url::Url& url) const;

private:
    explicit Site(url::Url origin) : m_origin(std::move(origin)) {}
    url::Url m_origin;
};

} // namespace pellwick
