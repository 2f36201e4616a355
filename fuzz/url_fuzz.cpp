// libFuzzer target for the URL parser. For every input that parses, with or without a base, the
// serialisation must parse again to itself, the getters must reassemble it, and the
// serialisation without fragment must be its prefix and parse to itself as well.

#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using pellwick::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const Url& url) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  href:  %.*s\n", what, static_cast<int>(input.size()),
                 input.data(), static_cast<int>(url.href().size()), url.href().data());
    std::abort();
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

void check(std::string_view input, const Url& url) {
    const auto again = Url::parse(url.href());
    if (!again)
        fail("href does not parse", input, url);
    if (again->href() != url.href())
        fail("href does not reparse to itself", input, url);
    if (reassemble(url) != url.href())
        fail("components do not reassemble href", input, url);

    const std::string without = url.serialize_without_fragment();
    if (!url.href().starts_with(without) ||
        without.size() + (url.fragment() ? url.fragment()->size() + 1 : 0) != url.href().size())
        fail("serialization without fragment is not href minus the fragment", input, url);
    const auto unfragmented = Url::parse(without);
    if (!unfragmented || unfragmented->href() != without || unfragmented->fragment())
        fail("serialization without fragment does not reparse to itself", input, url);

    // Neither may crash.
    (void)url.origin().serialize();
    (void)pellwick::url::parse_form_urlencoded(url.query().value_or(""));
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto absolute = Url::parse(input);
    if (absolute) {
        check(input, *absolute);
        // The input resolved against itself gives arbitrary bases.
        if (const auto self = Url::parse(input, &*absolute))
            check(input, *self);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (const auto url = Url::parse(input, &base(i)))
            check(input, *url);
    }
    return 0;
}
