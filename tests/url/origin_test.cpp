// Origins of URLs: tuple origins, opaque origins and the blob: rule.

#include "url/url.h"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace pellwick::url {
namespace {

Origin origin_of(std::string_view input) {
    const auto url = Url::parse(input);
    EXPECT_TRUE(url) << input;
    return url ? url->origin() : Origin::opaque();
}

struct OriginCase {
    std::string_view url;
    std::string_view serialized;
};

TEST(Origin, SerializesTupleAndOpaqueOrigins) {
    const OriginCase cases[] = {
        {"https://Example.COM/path?q#f", "https://example.com"},
        {"https://example.com:443/", "https://example.com"}, // Default port is null.
        {"http://example.com:443/", "http://example.com:443"},
        {"ws://h:80/", "ws://h"},
        {"wss://h:80/", "wss://h:80"},
        {"ftp://user:pass@h:21/f", "ftp://h"},
        {"http://[0:0::1]:8080/", "http://[::1]:8080"},
        {"http://0x7f.1/", "http://127.0.0.1"},
        {"file:///etc/hosts", "null"},
        {"data:text/plain,hi", "null"},
        {"pellwick://auth/confirm?token=x", "null"},
        // blob: takes the origin of the URL in its path, if that is http(s) or file.
        {"blob:https://example.com:443/d0360e2f", "https://example.com"},
        {"blob:http://localhost:3100/x", "http://localhost:3100"},
        {"blob:file:///x", "null"},
        {"blob:ftp://example.com/x", "null"},
        {"blob:ws://example.com/x", "null"},
        {"blob:d0360e2f-caee-469f-9a2f-87d5b0456f6f", "null"},
        {"blob:blob:https://example.com/x", "null"},
    };
    for (const auto& c : cases) {
        const Origin origin = origin_of(c.url);
        EXPECT_EQ(origin.serialize(), c.serialized) << c.url;
        // The text "null" doubles as the marker of an opaque row, so the table needs no separate
        // flag for it.
        EXPECT_EQ(origin.is_opaque(), c.serialized == "null") << c.url;
    }
}

TEST(Origin, TupleComponents) {
    const Origin origin = origin_of("https://example.com:8443/a");
    // ASSERT ends the test here if the origin is opaque, so the component checks below run only on
    // a tuple origin.
    ASSERT_FALSE(origin.is_opaque());
    EXPECT_EQ(origin.scheme(), "https");
    EXPECT_EQ(origin.host(), "example.com");
    EXPECT_EQ(origin.port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(origin_of("https://example.com/").port(), std::nullopt);
}

TEST(Origin, SameOriginComparesSchemeHostAndPort) {
    // Port 443 is the default for https and reads as null on both sides; the differing path and
    // query play no part.
    EXPECT_TRUE(origin_of("https://h:443/a").same_origin(origin_of("https://h/b?c")));
    EXPECT_TRUE(origin_of("blob:https://h/uuid").same_origin(origin_of("https://h:443/")));
    EXPECT_TRUE(origin_of("https://user@h/").same_origin(origin_of("https://h/")));
    EXPECT_FALSE(origin_of("https://h/").same_origin(origin_of("http://h/")));
    EXPECT_FALSE(origin_of("https://h/").same_origin(origin_of("https://h:8443/")));
    EXPECT_FALSE(origin_of("https://h/").same_origin(origin_of("https://sub.h/")));
    // The blob: URL wraps an ftp: URL and so has an opaque origin. The host is h on both sides,
    // yet a tuple origin never matches an opaque one.
    EXPECT_FALSE(origin_of("https://h/").same_origin(origin_of("blob:ftp://h/")));
}

TEST(Origin, OpaqueOriginIsSameOriginOnlyWithItself) {
    const Origin a = origin_of("data:,x");
    // A copy has to keep the identity of its source, since two opaque origins have no scheme, host
    // or port to compare.
    const Origin copy = a;
    EXPECT_TRUE(a.same_origin(a));
    EXPECT_TRUE(a.same_origin(copy));
    // Each call makes a new opaque origin, even for the same URL.
    EXPECT_FALSE(a.same_origin(origin_of("data:,x")));
    EXPECT_FALSE(a.same_origin(Origin::opaque()));
    // Tuple against opaque is checked in both directions, because same_origin is called on a
    // different kind of origin each time.
    EXPECT_FALSE(a.same_origin(origin_of("https://h/")));
    EXPECT_FALSE(origin_of("https://h/").same_origin(a));
}

} // namespace
} // namespace pellwick::url
