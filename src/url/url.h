#pragma once

// WHATWG URL Standard URLs: parsing, serialising, origins.
// https://url.spec.whatwg.org/
//
// A Url keeps its serialisation (href) in one string plus the offsets of its components, so every
// getter is a view into that string and serialising costs nothing.

#include "url/form_urlencoded.h"
#include "url/host.h"
#include "url/percent_encoding.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::url {

namespace detail {
class UrlParser;
}

// https://url.spec.whatwg.org/#default-port; nullopt for "file" and non-special schemes.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// https://url.spec.whatwg.org/#special-scheme
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

// https://html.spec.whatwg.org/multipage/browsers.html#concept-origin
class Origin {
public:
    // A new opaque origin, same origin only with itself (and its copies).
    [[nodiscard]] static Origin opaque();
    [[nodiscard]] static Origin tuple(std::string scheme, std::string host,
                                      std::optional<std::uint16_t> port);

    bool is_opaque() const { return m_opaque_id != 0; }
    // Empty for an opaque origin.
    std::string_view scheme() const { return m_scheme; }
    // The serialised host; empty for an opaque origin.
    std::string_view host() const { return m_host; }
    // Null when the URL used its scheme's default port.
    std::optional<std::uint16_t> port() const { return m_port; }

    // https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
    // "null" for an opaque origin.
    [[nodiscard]] std::string serialize() const;

    // https://html.spec.whatwg.org/multipage/browsers.html#same-origin
    [[nodiscard]] bool same_origin(const Origin& other) const;
    friend bool operator==(const Origin& a, const Origin& b) { return a.same_origin(b); }

private:
    Origin() = default;

    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::uint64_t m_opaque_id = 0;
};

// https://url.spec.whatwg.org/#concept-url
class Url {
public:
    // https://url.spec.whatwg.org/#concept-basic-url-parser (no encoding override, no state
    // override). `input` is UTF-8; ill-formed sequences are treated as U+FFFD. Returns nullopt on
    // failure.
    [[nodiscard]] static std::optional<Url> parse(std::string_view input,
                                                  const Url* base = nullptr);
    // https://url.spec.whatwg.org/#api-url-parser: parses `base` first, fails if that fails.
    [[nodiscard]] static std::optional<Url> parse(std::string_view input, std::string_view base);
    [[nodiscard]] static bool can_parse(std::string_view input, const Url* base = nullptr) {
        return parse(input, base).has_value();
    }

    // https://url.spec.whatwg.org/#concept-url-serializer
    std::string_view href() const { return m_href; }
    [[nodiscard]] std::string serialize_without_fragment() const;

    std::string_view scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }
    bool is_special() const { return m_scheme_kind != SchemeKind::NotSpecial; }

    std::string_view username() const { return view(m_username_begin, m_username_end); }
    std::string_view password() const {
        return m_password_end > m_username_end ? view(m_username_end + 1, m_password_end)
                                               : std::string_view();
    }
    // https://url.spec.whatwg.org/#include-credentials
    bool has_credentials() const { return m_host_begin > m_username_begin; }

    bool has_host() const { return m_host_type.has_value(); }
    // The serialised host (IPv6 in brackets); nullopt when the host is null.
    std::optional<std::string_view> host() const;
    std::optional<HostType> host_type() const { return m_host_type; }
    // Null when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const { return m_port; }

    // https://url.spec.whatwg.org/#url-path-serializer
    std::string_view path() const { return view(m_path_begin, path_end()); }
    bool has_opaque_path() const { return m_opaque_path; }
    // Without the leading "?" / "#"; nullopt when null.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    // https://url.spec.whatwg.org/#concept-url-origin
    [[nodiscard]] Origin origin() const;

    // Getters of the URL API (https://url.spec.whatwg.org/#api), as the WPT data names them.
    [[nodiscard]] std::string protocol() const { return std::string(view(0, m_scheme_end + 1)); }
    // The "host" getter: host and port.
    [[nodiscard]] std::string host_and_port() const;
    [[nodiscard]] std::string hostname() const { return std::string(host().value_or("")); }
    [[nodiscard]] std::string port_text() const;
    [[nodiscard]] std::string pathname() const { return std::string(path()); }
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;

    // https://url.spec.whatwg.org/#concept-url-equals
    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }
    [[nodiscard]] bool equals(const Url& other, bool exclude_fragments) const;

private:
    friend class detail::UrlParser;

    enum class SchemeKind : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };
    static constexpr std::size_t npos = std::string::npos;

    Url() = default;

    std::string_view view(std::size_t begin, std::size_t end) const {
        return std::string_view(m_href).substr(begin, end - begin);
    }
    std::size_t path_end() const {
        return m_query_begin != npos
                   ? m_query_begin
                   : (m_fragment_begin != npos ? m_fragment_begin : m_href.size());
    }

    // Layout of m_href:
    //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
    //   ["?" query] ["#" fragment]
    std::string m_href;
    std::size_t m_scheme_end = 0;     // Index of the ':' after the scheme.
    std::size_t m_username_begin = 0; // Without a host all four of these equal m_scheme_end + 1.
    std::size_t m_username_end = 0;   // Index of ':' before the password, or of '@', or host.
    std::size_t m_password_end = 0;   // Index of '@' when there are credentials.
    std::size_t m_host_begin = 0;
    std::size_t m_host_end = 0;
    std::size_t m_path_begin = 0;        // After any "/." that keeps the path from being a host.
    std::size_t m_query_begin = npos;    // Index of '?'.
    std::size_t m_fragment_begin = npos; // Index of '#'.
    std::optional<std::uint16_t> m_port;
    std::optional<HostType> m_host_type;
    SchemeKind m_scheme_kind = SchemeKind::NotSpecial;
    bool m_opaque_path = false;
};

// A URL as a log may show it: scheme, host, port and path, without user name, password, query or
// fragment, which may carry credentials ("?..." stands for a query); "(not a URL)" for text that
// does not parse.
[[nodiscard]] std::string for_log(std::string_view text);

} // namespace pellwick::url
