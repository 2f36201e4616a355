/*
 * Pins the values that config::make_config puts into the program's configuration record: identity
 * texts, content security policy, permissions and update settings. The policy builder is also run
 * by itself over a table of site values, and the update key is decoded down to its raw bytes to
 * prove that it has the shape of a minisign key.
 */
#include "config/app_config.h"
#include "config/build_settings.h"
#include "url/url.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace pellwick {
namespace {

// Decoded bytes are fewer than the base64 characters, so a buffer of the text's size is enough and
// is cut to the real length afterwards. No characters are ignored, so even a line break at the end
// makes the result nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

TEST(ConfigRecord, IdentityTexts) {
    config::Config c = config::make_config();
    EXPECT_EQ(c.product_name, "Pellwick");
    EXPECT_EQ(c.version, "0.2.0");
    EXPECT_EQ(c.package_name, "pellwick");
    EXPECT_EQ(c.description, "Pellwick for Mac");
    EXPECT_EQ(c.minimum_system_version, "10.13");
    EXPECT_EQ(c.bundle_identifier, build_settings::BUNDLE_IDENTIFIER);
    EXPECT_TRUE(c.global_page_interface);
    EXPECT_EQ(c.url_schemes, std::vector<std::string>{"pellwick"});
}

TEST(ConfigRecord, ContentSecurityPolicyHasTwoDirectivesAndNamesAnotherSiteOrigin) {
    const std::string base =
        "default-src 'self'; connect-src https://app.example http://localhost:3100";
    struct Case {
        std::string_view site;
        std::string policy;
    } cases[] = {
        {"", base},
        {"https://app.example", base},
        {"http://localhost:3100", base},
        {"https://staging.app.example", base + " https://staging.app.example"},
        {"http://localhost:3200", base + " http://localhost:3200"},
        {"http://localhost:3200/", base + " http://localhost:3200"},
        {"http://[::1]:3200", base + " http://[::1]:3200"},
        // Never a source that changes the policy, or one that is no origin.
        {"https://x.example; script-src *", base},
        {"https://x.example 'unsafe-inline'", base},
        {"https://x.example/path", base},
        {"javascript:alert(1)", base},
        {"https://", base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            config::content_security_policy("https://app.example", "http://localhost:3100", c.site),
            c.policy)
            << c.site;
    EXPECT_EQ(config::make_config().content_security_policy,
              "default-src 'self'; connect-src " + std::string(build_settings::FALLBACK_ORIGIN) +
                  " http://localhost:3100");
}

TEST(ConfigRecord, PermissionManifest) {
    auto permissions = config::make_config().permissions;
    // The size is asserted first because the checks below index both entries, and they also fix
    // their order: allow, then deny.
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0].identifier, "allow-set-unread");
    EXPECT_EQ(permissions[0].commands_allowed, std::vector<std::string>{"set_unread"});
    EXPECT_TRUE(permissions[0].commands_denied.empty());
    EXPECT_EQ(permissions[1].identifier, "deny-set-unread");
    EXPECT_TRUE(permissions[1].commands_allowed.empty());
    EXPECT_EQ(permissions[1].commands_denied, std::vector<std::string>{"set_unread"});
}

TEST(ConfigRecord, UpdateSection) {
    auto updates = config::make_config().updates;
    ASSERT_EQ(updates.endpoints.size(), 1u);
    auto endpoint = url::Url::parse(updates.endpoints[0]);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme(), "https");
    EXPECT_EQ(endpoint->path(), "/download/mac/latest.json");
    EXPECT_TRUE(updates.require_signed_version);
    EXPECT_FALSE(updates.insecure_transport);
    EXPECT_FALSE(updates.allow_downgrades);

    // A minisign public-key file: a comment line, then base64 of "Ed" + key id + Ed25519 key.
    ASSERT_EQ(sodium_init() >= 0, true);
    // The key is encoded twice: this decodes the whole two-line file, and the second call below
    // decodes the key on its second line.
    auto file = base64_decode(updates.pubkey);
    ASSERT_TRUE(file);
    auto newline = file->find('\n');
    // Without this stop, npos + 1 would wrap to 0 and the comment line would be taken for the key.
    ASSERT_NE(newline, std::string::npos);
    std::string line = file->substr(newline + 1);
    // The file's final line break has to go, since base64_decode rejects it.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    auto key = base64_decode(line);
    ASSERT_TRUE(key);
    // 2 bytes of "Ed", 8 of key id and 32 of Ed25519 key make 42.
    EXPECT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
}

} // namespace
} // namespace pellwick
