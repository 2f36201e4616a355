/*
 * Tests the steps between a downloaded manifest and an offer, without a network. parse_manifest()
 * accepts or rejects the JSON, and decide() then compares its version with the running one and
 * picks the package for a platform. The date check, the platform keys and the placeholder filling
 * are also tested on their own. The larger tests walk a table of rows, and some pick a row again
 * by its index afterwards, so new rows belong at the end of a table.
 */
#include "updates/feed/manifest.h"
#include "updates/feed/manifest_check.h"

#include <gtest/gtest.h>

namespace pellwick::updates {
namespace {

// In an unnamed namespace, so it does not clash with the constant of the same name in the check's
// tests.
const Platform MAC{"darwin", "x86_64", "app"};

// Dereferences without a check; pass only text that is a valid version.
Version v(const char* text) {
    return *Version::parse(text);
}

// An offer with an unknown member of `depth` nested arrays.
std::string nested(size_t depth) {
    // The object itself counts as a level, so `depth` arrays make depth + 1 levels. With
    // MANIFEST_DEPTH_LIMIT - 1 arrays the text is exactly as deep as allowed, and one more array
    // is rejected.
    return R"({"version":"0.3.0","url":"https://d.example/p","signature":"s","junk":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
}

// `valid` speaks of parsing alone, not of whether there is an update to offer: a manifest with an
// empty "platforms" object parses, although it has no package for anyone. The whole manifest is
// checked, so a bad URL in the entry of one platform rejects it for all the others too.
TEST(Manifest, ValidAndInvalidForms) {
    // Most rows change one thing in an otherwise valid manifest, so that a failure points to a
    // single rule. Null counts as absent for notes, pub_date and rollout, but a value of the wrong
    // type is an error.
    struct Row {
        const char* what;
        std::string json;
        bool valid;
    } rows[] = {
        {"single package",
         R"({"version":"0.3.0","url":"https://d.example/p.tar.gz","signature":"c2ln"})", true},
        {"leading v", R"({"version":"v0.3.0","url":"https://d.example/p","signature":"s"})", true},
        {"leading vs", R"({"version":"vv0.3.0","url":"https://d.example/p","signature":"s"})",
         true},
        {"name instead of version",
         R"({"name":"0.3.0","url":"https://d.example/p","signature":"s"})", true},
        {"notes and pub_date",
         R"({"version":"0.3.0","notes":"n","pub_date":"2026-12-19T08:00:00Z","url":"https://d.example/p","signature":"s"})",
         true},
        {"null notes and pub_date",
         R"({"version":"0.3.0","notes":null,"pub_date":null,"url":"https://d.example/p","signature":"s"})",
         true},
        {"unknown members",
         R"({"version":"0.3.0","extra":[1,{}],"url":"https://d.example/p","signature":"s"})", true},
        {"per platform",
         R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://d.example/p","signature":"s"}}})",
         true},
        {"per platform ignores top-level url", R"({"version":"0.3.0","url":5,"platforms":{}})",
         true},
        {"per platform, empty", R"({"version":"0.3.0","platforms":{}})", true},
        {"no version", R"({"url":"https://d.example/p","signature":"s"})", false},
        {"version not a string", R"({"version":3,"url":"https://d.example/p","signature":"s"})",
         false},
        {"version not semantic", R"({"version":"0.3","url":"https://d.example/p","signature":"s"})",
         false},
        {"version with upper-case V",
         R"({"version":"V0.3.0","url":"https://d.example/p","signature":"s"})", false},
        {"bad version wins over name",
         R"({"version":"x","name":"0.3.0","url":"https://d.example/p","signature":"s"})", false},
        {"pub_date unparsable",
         R"({"version":"0.3.0","pub_date":"19 Dec 2026","url":"https://d.example/p","signature":"s"})",
         false},
        {"pub_date not a string",
         R"({"version":"0.3.0","pub_date":1,"url":"https://d.example/p","signature":"s"})", false},
        {"notes not a string",
         R"({"version":"0.3.0","notes":[],"url":"https://d.example/p","signature":"s"})", false},
        {"single package without signature", R"({"version":"0.3.0","url":"https://d.example/p"})",
         false},
        {"single package without url", R"({"version":"0.3.0","signature":"s"})", false},
        {"url not absolute", R"({"version":"0.3.0","url":"/p.tar.gz","signature":"s"})", false},
        {"signature not a string",
         R"({"version":"0.3.0","url":"https://d.example/p","signature":1})", false},
        {"platforms not an object", R"({"version":"0.3.0","platforms":[]})", false},
        {"platform entry without signature",
         R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://d.example/p"}}})",
         false},
        {"platform entry with a bad url",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"nope","signature":"s"}}})",
         false},
        {"a rollout",
         R"({"version":"0.3.0","rollout":{"percent":12.5},"url":"https://d.example/p","signature":"s"})",
         true},
        {"a halted rollout",
         R"({"version":"0.3.0","rollout":{"percent":0},"url":"https://d.example/p","signature":"s"})",
         true},
        {"a null rollout",
         R"({"version":"0.3.0","rollout":null,"url":"https://d.example/p","signature":"s"})", true},
        {"a rollout over 100",
         R"({"version":"0.3.0","rollout":{"percent":101},"url":"https://d.example/p","signature":"s"})",
         false},
        {"a negative rollout",
         R"({"version":"0.3.0","rollout":{"percent":-1},"url":"https://d.example/p","signature":"s"})",
         false},
        {"a rollout without its percent",
         R"({"version":"0.3.0","rollout":{},"url":"https://d.example/p","signature":"s"})", false},
        {"a rollout as text",
         R"({"version":"0.3.0","rollout":{"percent":"10"},"url":"https://d.example/p","signature":"s"})",
         false},
        {"a rollout that is a number",
         R"({"version":"0.3.0","rollout":10,"url":"https://d.example/p","signature":"s"})", false},
        {"nested as deep as allowed", nested(MANIFEST_DEPTH_LIMIT - 1), true},
        {"nested a level deeper", nested(MANIFEST_DEPTH_LIMIT), false},
        {"nested 100,000 deep", nested(100'000), false},
        {"not an object", R"(["0.3.0"])", false},
        {"not JSON", R"({"version":)", false},
        {"invalid UTF-8 in a string",
         "{\"version\":\"0.3.0\",\"notes\":\"\xff\",\"url\":\"https://d.example/"
         "p\",\"signature\":\"s\"}",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto manifest = parse_manifest(std::string_view(row.json));
        // On an unexpected rejection the parser's own message is printed beside the row's name.
        EXPECT_EQ(manifest.has_value(), row.valid) << (manifest ? "" : manifest.error().message);
    }
    // Row 1 is "leading v": the version "v0.3.0" has to come out as "0.3.0". A row inserted above
    // it would change what is tested here.
    auto manifest = parse_manifest(std::string_view(rows[1].json));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version.to_string(), "0.3.0");
    // The rollout travels with the offer, which the checker decides by.
    auto staged = parse_manifest(std::string_view(
        R"({"version":"0.3.0","rollout":{"percent":12.5},"url":"https://d.example/p","signature":"s"})"));
    ASSERT_TRUE(staged);
    // The manifest holds a single package, so any platform will do. decide() still makes the offer
    // at 12.5 percent: it passes the share on and does not hold the update back itself.
    auto offer =
        decide(*staged, *Version::parse("0.2.0"), AllowDowngrades::No, Platform::running());
    ASSERT_TRUE(offer && *offer);
    // 12.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ((*offer)->rollout_percent, 12.5);
}

TEST(Manifest, Rfc3339) {
    // The accepted edges: lower-case "t" and "z", 29 February in a leap year, second 60 for a leap
    // second, a fraction with a numeric offset, and the offset -00:00.
    for (const char* good : {"2026-12-19T08:00:00Z", "2026-12-19t08:00:00z", "2024-02-29T23:59:60Z",
                             "2026-12-19T08:00:00.123456+05:30", "2026-12-19T08:00:00-00:00"})
        EXPECT_TRUE(is_rfc3339(good)) << good;
    // Each text breaks one rule, such as missing seconds, a space for the "T", 29 February in
    // 2025, hour 24, a fraction without digits, or an offset without its colon. The trailing space
    // shows that the whole text has to match, not just its beginning.
    for (const char* bad :
         {"2026-12-19", "2026-12-19T08:00Z", "2026-12-19 08:00:00Z", "2025-02-29T00:00:00Z",
          "2026-13-01T00:00:00Z", "2026-12-32T00:00:00Z", "2026-12-19T24:00:00Z",
          "2026-12-19T08:00:00", "2026-12-19T08:00:00.Z", "2026-12-19T08:00:00+0530",
          "2026-12-19T08:00:00+24:00", "2026-12-19T08:00:00Z ", "26-12-19T08:00:00Z", ""})
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(Platform, KeysAndThisBuild) {
    // The order matters: the key with the bundle type is looked up first and the shorter one is
    // the fallback.
    EXPECT_EQ(MAC.keys()[0], "darwin-x86_64-app");
    EXPECT_EQ(MAC.keys()[1], "darwin-x86_64");
    Platform here = Platform::running();
    // The expected values hold for a Linux build that runs from a folder; on another system this
    // test would need its own.
    EXPECT_EQ(here.target, "linux");
    EXPECT_EQ(here.bundle_type, "folder");
#if defined(__x86_64__)
    // The architecture is part of the key, so the full text is compared only where it is known to
    // be x86_64.
    EXPECT_EQ(here.keys()[0], "linux-x86_64-folder");
    EXPECT_EQ(here.keys()[1], "linux-x86_64");
#endif
}

TEST(Decide, DueVersionsAndThePlatformChoice) {
    // The fallback key stands before the more specific one on purpose. A choice by order of
    // appearance would give /second, while the first row expects /first.
    const std::string entries =
        R"("darwin-x86_64":{"url":"https://d.example/second","signature":"s2"},
                                   "darwin-x86_64-app":{"url":"https://d.example/first","signature":"s1"},
                                   "linux-x86_64":{"url":"https://d.example/linux","signature":"s3"})";
    // Versions are compared before a package is looked for. With entries for Linux only, 0.3.0
    // over 0.2.0 fails because MAC has no package, but 0.2.0 over 0.2.0 is simply no update.
    // Allowing downgrades lets 0.1.9 through and still offers nothing for an equal version. Build
    // metadata counts: 0.2.0+2 is offered to 0.2.0+1.
    struct Row {
        const char* what;
        std::string json;
        const char* running;
        AllowDowngrades downgrades;
        const char* url; // the offer's URL; "" no update; "fail" a failure
    } rows[] = {
        {"newer, both keys", R"({"version":"0.3.0","platforms":{)" + entries + "}}", "0.2.0",
         AllowDowngrades::No, "https://d.example/first"},
        {"only the second key",
         R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://d.example/second","signature":"s"}}})",
         "0.2.0", AllowDowngrades::No, "https://d.example/second"},
        {"other platforms only",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://d.example/l","signature":"s"}}})",
         "0.2.0", AllowDowngrades::No, "fail"},
        {"other platforms only, not due",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://d.example/l","signature":"s"}}})",
         "0.2.0", AllowDowngrades::No, ""},
        {"single package for any target",
         R"({"version":"v0.3.0","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::No, "https://d.example/one"},
        {"equal", R"({"version":"0.2.0","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::No, ""},
        {"older", R"({"version":"0.1.9","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::No, ""},
        {"older, downgrades allowed",
         R"({"version":"0.1.9","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::Yes, "https://d.example/one"},
        {"equal, downgrades allowed",
         R"({"version":"0.2.0","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::Yes, ""},
        {"beta above 0.2.0",
         R"({"version":"1.0.0-beta.1","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::No, "https://d.example/one"},
        {"rc below its release",
         R"({"version":"0.2.0-rc.1","url":"https://d.example/one","signature":"s"})", "0.2.0",
         AllowDowngrades::No, ""},
        {"build metadata breaks the tie",
         R"({"version":"0.2.0+2","url":"https://d.example/one","signature":"s"})", "0.2.0+1",
         AllowDowngrades::No, "https://d.example/one"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto manifest = parse_manifest(std::string_view(row.json));
        ASSERT_TRUE(manifest) << manifest.error().message;
        auto result = decide(*manifest, v(row.running), row.downgrades, MAC);
        // Has to come before the assertion below, which would end the whole test on a row that is
        // meant to fail.
        if (std::string(row.url) == "fail") {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        // An empty URL stands for success without an offer, which is different from a failure.
        if (std::string(row.url).empty()) {
            EXPECT_FALSE(result->has_value());
            continue;
        }
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->download_url, row.url);
        // The running version comes back in full, with its build metadata: "0.2.0+1" in the last
        // row.
        EXPECT_EQ((*result)->current_version, row.running);
        // The offer carries the complete manifest, not just the entry that was chosen.
        EXPECT_EQ((*result)->raw, manifest->raw);
    }
    // Row 4 is the single package, whose version is written "v0.3.0"; the offer has it without the
    // "v". The index depends on the order of the table.
    auto offer = decide(*parse_manifest(std::string_view(rows[4].json)), v("0.2.0"),
                        AllowDowngrades::No, MAC);
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "0.3.0");
    EXPECT_EQ((*offer)->signature, "s");
}

TEST(Placeholders, ReplacedInOrderAndEncoded) {
    // Placeholders are found both as plain braces and as upper-case %7B and %7D, and more than
    // once in a URL. In the version a "+" becomes %2B, so "1.0.0-rc.1+b.5" is filled in as
    // "1.0.0-rc.1%2Bb.5".
    struct Row {
        const char* url;
        const char* version;
        const char* expected;
    } rows[] = {
        {"https://d.example/latest.json", "0.2.0", "https://d.example/latest.json"},
        {"https://d.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
         "0.2.0", "https://d.example/darwin/x86_64/0.2.0"},
        {"https://d.example/u?t={{target}}&a={{arch}}&b={{bundle_type}}&v={{current_version}}",
         "0.2.0", "https://d.example/u?t=darwin&a=x86_64&b=app&v=0.2.0"},
        {"https://d.example/{{current_version}}/{{current_version}}", "1.0.0-rc.1+b.5",
         "https://d.example/1.0.0-rc.1%2Bb.5/1.0.0-rc.1%2Bb.5"},
        // A value is never scanned again for a later placeholder.
        {"https://d.example/{{arch}}", "0.2.0", "https://d.example/x86_64"},
        // Only these spellings: no lower-case hexadecimal, no single braces.
        {"https://d.example/%7b%7btarget%7d%7d/{target}", "0.2.0",
         "https://d.example/%7b%7btarget%7d%7d/{target}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // The platform is the same for all rows: {{target}} gives "darwin", {{arch}} "x86_64" and
        // {{bundle_type}} "app".
        EXPECT_EQ(fill_placeholders(row.url, row.version, MAC), row.expected);
    }
    // The 11 characters probe the edges of what is encoded: "+", the control characters 0x01 and
    // 0x1F, 0x7F, and the bytes from 0x80 up. Space, "~" and "%" pass unchanged, so this is not a
    // general URL encoder, and text that is already encoded keeps its percent signs.
    EXPECT_EQ(percent_encode_version(std::string("a+b\x01\x1f\x7f\x80\xff ~%", 11)),
              "a%2Bb%01%1F%7F%80%FF ~%");
}

} // namespace
} // namespace pellwick::updates
