// For every input that parses, with or without a base, the serialisation must parse again to
// itself, the getters must reassemble it, and the serialisation without fragment must be its
// prefix and parse to itself as well.

#include "url/url.h"

#include "checks.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pellwick::fuzz {

namespace {

using url::Url;

Finding fail(const char* what, const Url& url) {
    return std::string(what) + "\n  href: " + std::string(url.href());
}

// href rebuilt from the component getters, following the URL serializer.
std::string reassemble(const Url& url) {
    std::string out = url.protocol();
    if (url.has_host()) {
        out += "//";
        if (url.has_credentials()) {
            out += url.username();
            if (!url.password().empty())
                out.append(":").append(url.password());
            out += "@";
        }
        out += url.host_and_port();
    } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
        out += "/.";
    }
    out += url.path();
    if (const auto query = url.query())
        out.append("?").append(*query);
    if (const auto fragment = url.fragment())
        out.append("#").append(*fragment);
    return out;
}

Finding check_parsed(const Url& url) {
    const auto again = Url::parse(url.href());
    if (!again)
        return fail("href does not parse", url);
    if (again->href() != url.href())
        return fail("href does not reparse to itself", url);
    if (reassemble(url) != url.href())
        return fail("components do not reassemble href", url);

    const std::string without = url.serialize_without_fragment();
    if (!url.href().starts_with(without) ||
        without.size() + (url.fragment() ? url.fragment()->size() + 1 : 0) != url.href().size())
        return fail("serialization without fragment is not href minus the fragment", url);
    const auto unfragmented = Url::parse(without);
    if (!unfragmented || unfragmented->href() != without || unfragmented->fragment())
        return fail("serialization without fragment does not reparse to itself", url);

    // Neither may crash.
    (void)url.origin().serialize();
    (void)url::parse_form_urlencoded(url.query().value_or(""));
    return std::nullopt;
}

const Url& base(std::size_t i) {
    // Special, file (with a drive letter), non-special hierarchical, and opaque-path bases.
    static const Url bases[] = {
        *Url::parse("https://example.com/a/b?c#d"),
        *Url::parse("file:///C:/dir/file?q"),
        *Url::parse("sc://user@host:1/a/b"),
        *Url::parse("sc:opaque?q#f"),
    };
    return bases[i];
}

} // namespace

Finding check_url(std::string_view input) {
    const auto absolute = Url::parse(input);
    if (absolute) {
        if (auto finding = check_parsed(*absolute))
            return finding;
        // The input resolved against itself gives arbitrary bases.
        if (const auto self = Url::parse(input, &*absolute))
            if (auto finding = check_parsed(*self))
                return finding;
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (const auto url = Url::parse(input, &base(i)))
            if (auto finding = check_parsed(*url))
                return finding;
    return std::nullopt;
}

} // namespace pellwick::fuzz
