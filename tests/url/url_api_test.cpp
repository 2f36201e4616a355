// The parts of the Url API that the WPT data does not reach: null versus empty components,
// host types, serialising without the fragment, byte input that is not UTF-8, the strict domain
// parser and the percent-encoding helpers.

#include "url/url.h"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace pellwick::url {
namespace {

// Reports a failed parse without ending the test, then returns the URL "invalid:" so that callers
// always hold a real Url. That text must itself stay parseable, because its result is dereferenced
// unchecked. Checks that follow a failed parse may therefore fail too, as a consequence of the
// first failure.
Url parsed(std::string_view input) {
    auto url = Url::parse(input);
    EXPECT_TRUE(url) << input;
    return url ? *url : *Url::parse("invalid:");
}

TEST(UrlComponents, NullAndEmptyAreDistinct) {
    // The "?" with nothing after it makes the query present but empty. search() gives "" for a
    // null query as well, so only query() tells the two apart.
    const Url no_host = parsed("sc:opaque?");
    EXPECT_FALSE(no_host.has_host());
    EXPECT_EQ(no_host.host(), std::nullopt);
    EXPECT_TRUE(no_host.has_opaque_path());
    EXPECT_EQ(no_host.query(), std::optional<std::string_view>(""));
    EXPECT_EQ(no_host.search(), "");
    EXPECT_EQ(no_host.fragment(), std::nullopt);

    // Here "//" brings in an authority with nothing in it, so the host is empty and not null. The
    // lone "#" does for the fragment what "?" did above, while the query stays null.
    const Url empty_host = parsed("sc://#");
    EXPECT_TRUE(empty_host.has_host());
    EXPECT_EQ(empty_host.host(), std::optional<std::string_view>(""));
    EXPECT_EQ(empty_host.host_type(), HostType::Empty);
    EXPECT_EQ(empty_host.query(), std::nullopt);
    EXPECT_EQ(empty_host.fragment(), std::optional<std::string_view>(""));
    EXPECT_EQ(empty_host.hash(), "");

    // In a file: URL the host localhost is replaced by the empty host.
    const Url file = parsed("file://localhost/etc");
    EXPECT_EQ(file.host(), std::optional<std::string_view>(""));
    EXPECT_EQ(file.host_type(), HostType::Empty);
}

struct HostCase {
    std::string_view input;
    // nullopt means that the URL has no host at all, which differs from HostType::Empty.
    std::optional<HostType> type;
    std::string_view host;
};

TEST(UrlComponents, HostTypes) {
    // In "0x7f.1" the first part is 127 and the last part fills the remaining three bytes, which
    // gives 127.0.0.1. The single number 4294967295 is 2^32 - 1, the largest IPv4 address. The
    // host under sc: keeps its capital E, because only special schemes have their host read as a
    // domain.
    const HostCase cases[] = {
        {"https://Example.com/", HostType::Domain, "example.com"},
        {"https://b\xC3\xBC"
         "cher.example/",
         HostType::Domain, "xn--bcher-kva.example"},
        {"http://0x7f.1/", HostType::IPv4, "127.0.0.1"},
        {"http://4294967295/", HostType::IPv4, "255.255.255.255"},
        {"http://[1:0:0:0:0:0:0:1]/", HostType::IPv6, "[1::1]"},
        {"sc://Example.com/", HostType::Opaque, "Example.com"},
        {"sc://[::1]/", HostType::IPv6, "[::1]"},
        {"sc:/path", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const Url url = parsed(c.input);
        EXPECT_EQ(url.host_type(), c.type) << c.input;
        // value_or("") makes a null host look like an empty one; the host_type() check above keeps
        // them apart.
        EXPECT_EQ(url.host().value_or(""), c.host) << c.input;
    }
}

TEST(UrlComponents, PortIsNullForTheDefault) {
    EXPECT_EQ(parsed("https://h:443/").port(), std::nullopt);
    // The port is read as a number, so 0443 is 443 and is dropped as the default.
    EXPECT_EQ(parsed("https://h:0443/").href(), "https://h/");
    const Url url = parsed("https://h:8443/");
    EXPECT_EQ(url.port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url.port_text(), "8443");
    EXPECT_EQ(url.host_and_port(), "h:8443");
    // sc has no default port, so 443 is kept here although https drops it.
    EXPECT_EQ(parsed("sc://h:443/").port(), std::optional<std::uint16_t>(443));
    // 65535 is the largest port, so one more fails the whole parse instead of wrapping to 0.
    EXPECT_FALSE(Url::parse("https://h:65536/"));
}

TEST(UrlComponents, CredentialsAndPath) {
    // The last "@" ends the credentials, so the earlier one belongs to the password and is encoded
    // as %40. The existing %20 is not encoded a second time. In the path, "." disappears and ".."
    // removes b, which leaves /a/c.
    const Url url = parsed("https://us%20er:p@ss@h/a/./b/../c");
    EXPECT_TRUE(url.has_credentials());
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "p%40ss");
    EXPECT_EQ(url.path(), "/a/c");
    // An "@" with no name or password before it leaves no credentials, and the href drops the
    // separators too.
    EXPECT_FALSE(parsed("https://@h/").has_credentials());
    EXPECT_EQ(parsed("https://:@h/").href(), "https://h/");
}

TEST(UrlComponents, PathThatLooksLikeAnAuthorityKeepsItsDotPrefix) {
    const Url url = parsed("web+demo:/.//not-a-host/?q");
    EXPECT_EQ(url.href(), "web+demo:/.//not-a-host/?q");
    EXPECT_EQ(url.path(), "//not-a-host/");
    EXPECT_EQ(url.query(), std::optional<std::string_view>("q"));
    EXPECT_EQ(parsed(url.href()).href(), url.href());
}

TEST(UrlSerialize, WithoutFragmentAndEquality) {
    const Url a = parsed("https://h/p?q#f");
    // The host is lowercased on parsing, so a and b differ in nothing but the fragment.
    const Url b = parsed("https://H/p?q#g");
    EXPECT_EQ(a.serialize_without_fragment(), "https://h/p?q");
    EXPECT_EQ(parsed("https://h/p?q").serialize_without_fragment(), "https://h/p?q");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.equals(b, /*exclude_fragments=*/true));
    EXPECT_FALSE(a.equals(b, /*exclude_fragments=*/false));
    EXPECT_TRUE(a == parsed("HTTPS://h:443/p?q#f"));
}

TEST(UrlParse, RelativeToABaseGivenAsText) {
    // The base path /a/b/c loses its last segment c, then ".." removes b, and x is added to give
    // /a/x. The query comes from the input.
    const auto url = Url::parse("../x?y", std::string_view("https://h/a/b/c"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://h/a/x?y");
    EXPECT_FALSE(Url::parse("x", std::string_view("not a url")));
    EXPECT_TRUE(Url::can_parse("https://h/"));
    EXPECT_FALSE(Url::can_parse("relative"));
}

struct BytesCase {
    std::string_view input;
    // nullopt means that the parse must fail.
    std::optional<std::string_view> href;
};

// Input that is not well-formed UTF-8 reads as if each bad sequence were U+FFFD.
TEST(UrlParse, IllFormedUtf8IsReplacementCharacter) {
    // The number of U+FFFD depends on where each sequence breaks. E2 82 is a valid start cut short
    // and gives one. In ED A0 80 the byte A0 may not follow ED, so none of the three bytes join up
    // and each gives its own.
    const BytesCase cases[] = {
        {"https://h/\xFF", "https://h/%EF%BF%BD"},
        {"https://h/\xE2\x82?\xC3#\xF0\x9F\x98", "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
        {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"}, // Surrogate.
        {"https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},              // Overlong.
        {"sc:\xFF", "sc:%EF%BF%BD"},
        {"sc://\xFF/", "sc://%EF%BF%BD/"},
        {"https://\xFF/", std::nullopt}, // U+FFFD is not allowed in a domain.
        {"https://%FF/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.input);
        // ASSERT makes sure that both sides have a value or neither has, so *c.href below is never
        // read from an empty optional.
        ASSERT_EQ(url.has_value(), c.href.has_value()) << c.input;
        if (url) {
            EXPECT_EQ(url->href(), *c.href) << c.input;
        }
    }
}

TEST(DefaultPort, SpecialSchemesOnly) {
    EXPECT_EQ(default_port("http"), std::optional<std::uint16_t>(80));
    EXPECT_EQ(default_port("https"), std::optional<std::uint16_t>(443));
    EXPECT_EQ(default_port("ws"), std::optional<std::uint16_t>(80));
    EXPECT_EQ(default_port("wss"), std::optional<std::uint16_t>(443));
    EXPECT_EQ(default_port("ftp"), std::optional<std::uint16_t>(21));
    // file is special yet has no default port, so a null result does not mean that a scheme is not
    // special.
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("pellwick"), std::nullopt);
    EXPECT_TRUE(is_special_scheme("file"));
    EXPECT_FALSE(is_special_scheme("blob"));
}

struct DomainCase {
    std::string input;
    // Expected results without and with be_strict; nullopt means that the conversion fails.
    std::optional<std::string> lenient;
    std::optional<std::string> strict;
};

// beStrict adds CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength, and has no ASCII shortcut.
TEST(DomainToAscii, StrictModeAddsTheDnsRules) {
    // A DNS label may hold at most 63 bytes, so 64 is the shortest length that only the strict
    // mode rejects.
    const std::string long_label(64, 'a');
    const DomainCase cases[] = {
        {"Example.COM", "example.com", "example.com"},
        {"fa\xC3\x9F.de", "xn--fa-hia.de", "xn--fa-hia.de"},
        {"ex_ample.com", "ex_ample.com", std::nullopt},
        {"-x.com", "-x.com", std::nullopt},
        {"ab--cd.com", "ab--cd.com", std::nullopt},
        {long_label + ".com", long_label + ".com", std::nullopt},
        {"xn--a.com", "xn--a.com", std::nullopt}, // Bad Punycode only matters when strict.
        {"a%b.com", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domain_to_ascii(c.input), c.lenient) << c.input;
        EXPECT_EQ(domain_to_ascii(c.input, /*be_strict=*/true), c.strict) << c.input;
    }
}

TEST(PercentEncoding, SetsAndDecoding) {
    // The component set matches JavaScript's encodeURIComponent().
    EXPECT_EQ(utf8_percent_encode("a b&c=d/?#%\xE2\x80\xBD~!*'()", PercentEncodeSet::Component),
              "a%20b%26c%3Dd%2F%3F%23%25%E2%80%BD~!*'()");
    EXPECT_EQ(utf8_percent_encode("Say what\xE2\x80\xBD", PercentEncodeSet::Userinfo),
              "Say%20what%E2%80%BD");
    // This set writes a space as "+", where the sets above give %20.
    EXPECT_EQ(utf8_percent_encode("a b", PercentEncodeSet::FormUrlencoded), "a+b");
    // The same braces are encoded in a path but left alone in a query.
    EXPECT_EQ(utf8_percent_encode("{x}", PercentEncodeSet::Path), "%7Bx%7D");
    EXPECT_EQ(utf8_percent_encode("{x}", PercentEncodeSet::Query), "{x}");
    // Only "%" followed by two hex digits is decoded, so %s and %1G stay as they are. The "%" that
    // comes out of %25 is not looked at again.
    EXPECT_EQ(percent_decode("%25%s%1G"), "%%s%1G");
    EXPECT_EQ(percent_decode("\xE2\x80\xBD%25%2E"), "\xE2\x80\xBD%.");
    // FF is one bad sequence and the cut-off E2 80 is another, which makes two replacements for
    // three bytes.
    EXPECT_EQ(utf8_decode_without_bom("a\xFF\xE2\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace pellwick::url
