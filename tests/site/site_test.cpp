#include "policy/app_paths.h"
#include "site/site.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellwick {
namespace {

constexpr std::string_view FALLBACK = "https://app.pellwick.com";

Site site_at(std::string_view origin) {
    return Site::resolve_from(origin, FALLBACK);
}

TEST(SiteResolve, AcceptsHttpAndHttpsWithAHostElseTakesTheFallback) {
    struct Row {
        const char* text;
        const char* href; // the resolved origin as serialised
    } rows[] = {
        // No path: serialised with "/".
        {"https://app.example", "https://app.example/"},
        // http with an explicit port (the development site).
        {"http://localhost:3100", "http://localhost:3100/"},
        // Parsed as the URL Standard says, and nothing stripped: path, query and fragment stay.
        {"HTTPS://App.Example:443/base/?q=1#f", "https://app.example/base/?q=1#f"},
        // Another scheme, no URL at all, an empty host, no host: the fallback.
        {"ftp://app.example", "https://app.pellwick.com/"},
        {"wss://app.example", "https://app.pellwick.com/"},
        {"not a url", "https://app.pellwick.com/"},
        {"", "https://app.pellwick.com/"},
        {"https://", "https://app.pellwick.com/"},
        {"mailto:support@app.example", "https://app.pellwick.com/"},
        {"file:///srv/site", "https://app.pellwick.com/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(site_at(row.text).origin().href(), row.href) << row.text;
}

TEST(SiteResolveDeathTest, AFallbackThatIsNoSiteEndsTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Site::resolve_from("ftp://x.example", "not a url"),
                 "fallback origin parses");
    // It parses, but a site of another scheme would have no tuple origin to compare with.
    EXPECT_DEATH((void)Site::resolve_from("ftp://x.example", "mailto:support@x.example"),
                 "fallback origin parses");
}

TEST(SiteOriginText, DropsEveryTrailingSlash) {
    struct Row {
        const char* origin;
        const char* text;
    } rows[] = {
        {"https://app.example", "https://app.example"},
        // A path of "//" loses both slashes.
        {"https://app.example//", "https://app.example"},
        {"http://localhost:3100/base/", "http://localhost:3100/base"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(site_at(row.origin).origin_text(), row.text) << row.origin;
}

TEST(SiteJoin, KeepsSchemeHostAndPortAndTakesTheRestFromThePath) {
    struct Row {
        const char* origin;
        const char* path;
        std::optional<std::string> joined;
    } rows[] = {
        {"https://app.example", "/auth/confirm", "https://app.example/auth/confirm"},
        {"http://localhost:3100", "/apps?tab=1#k", "http://localhost:3100/apps?tab=1#k"},
        // The site's own path, query and fragment give way to the argument's.
        {"https://app.example/base/?q#f", "/apps", "https://app.example/apps"},
        // A reference the URL Standard rejects.
        {"https://app.example", "http://[", std::nullopt},
    };
    for (const auto& row : rows) {
        auto joined = site_at(row.origin).join(row.path);
        EXPECT_EQ(joined ? std::optional<std::string>(joined->href()) : std::nullopt, row.joined)
            << row.origin << " + " << row.path;
    }
}

TEST(SiteSameOrigin, ComparesSchemeHostAndPort) {
    const Site https = site_at("https://app.example");
    const Site dev = site_at("http://localhost:3100");
    struct Row {
        const Site* site;
        const char* url;
        bool same;
    } rows[] = {
        {&https, "https://app.example:443/apps", true},
        {&https, "https://APP.example/x?y#z", true},
        {&https, "https://app.example:8443/apps", false},
        {&https, "http://app.example/apps", false},
        {&https, "https://other.example/", false},
        // A blob URL has the origin of the URL in its path.
        {&https, "blob:https://app.example/0b4c5e6a", true},
        {&https, "blob:https://other.example/0b4c5e6a", false},
        // Opaque origins are never the site's.
        {&https, "about:blank", false},
        {&https, "data:text/plain,x", false},
        {&https, "mailto:support@app.example", false},
        // An explicit port takes part.
        {&dev, "http://localhost:3100/apps", true},
        {&dev, "http://localhost/apps", false},
        {&dev, "https://localhost:3100/apps", false},
    };
    for (const auto& row : rows) {
        auto url = url::Url::parse(row.url);
        ASSERT_TRUE(url) << row.url;
        EXPECT_EQ(row.site->same_origin(*url), row.same) << row.url;
    }
}

TEST(IsAppPath, PrefixAloneOrFollowedBySlash) {
    for (std::string_view prefix : APP_PATHS) {
        EXPECT_TRUE(is_app_path(prefix)) << prefix;
        EXPECT_TRUE(is_app_path(std::string(prefix) + "/")) << prefix;
        EXPECT_TRUE(is_app_path(std::string(prefix) + "/42/keywords")) << prefix;
        EXPECT_FALSE(is_app_path(std::string(prefix) + "x")) << prefix;
    }
    for (const char* path : {"/", "", "/Apps", "/APPS/1", "/%61pps", "apps", "//apps", "/app",
                             "/pricing", "/apps%2F1"})
        EXPECT_FALSE(is_app_path(path)) << path;
    EXPECT_TRUE(is_app_path("/auth/confirm"));
}

} // namespace
} // namespace pellwick
