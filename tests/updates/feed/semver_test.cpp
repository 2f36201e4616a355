/*
 * Tests the version type that update decisions rest on: what parses, how a leading "v" is removed,
 * and which of two versions is higher. Parsing is strict and keeps the text, while the order
 * extends semantic versioning by using build metadata as a last tie-break. That makes versions
 * with different text compare as different, which matters wherever equal means "no update".
 */
#include "updates/feed/semver.h"

#include <gtest/gtest.h>

namespace pellwick::updates {
namespace {

TEST(Version, ParsesExactlyTheGrammar) {
    struct Row {
        const char* text;
        bool valid;
    } rows[] = {
        {"0.2.0", true},
        {"1.0.0-beta.1", true},
        {"1.0.0-alpha-1.x-y", true},
        {"1.0.0+build.001", true}, // leading zeros are allowed in build metadata
        {"1.0.0-0.3.7+exp.sha.5114f85", true},
        {"1.0.0-x.7.z.92", true},
        {"99999999999999999999999.0.0", true}, // beyond 64 bits
        {"1.0.0--", true},
        {"01.0.0", false}, // leading zero
        {"1.00.0", false},
        {"1.0.0-01", false}, // leading zero in a numeric pre-release identifier
        {"1.0.0-0a", true},  // alphanumeric, so not numeric
        {"1.0", false},
        {"1.0.0.0", false},
        {"", false},
        {"v1.0.0", false}, // the "v" is stripped by the callers that allow it
        {"1.0.0-", false},
        {"1.0.0+", false},
        {"1.0.0-a..b", false}, // empty identifier
        {"1.0.0+a..b", false},
        {"1.0.0-a_b", false},
        {" 1.0.0", false},
        {"1.0.0 ", false},
        {"1.0.0-\xc3\xa9", false}, // not ASCII
        {"1..0", false},
        {"-1.0.0", false},
        {"1.0.0+a+b", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = Version::parse(row.text);
        ASSERT_EQ(v.has_value(), row.valid);
        if (v) {
            // The text must survive unchanged, including the zeros in "build.001" and numbers too
            // large for 64 bits.
            EXPECT_EQ(v->to_string(), row.text);
        }
    }
}

TEST(Version, LeadingVsAreStrippedOnRequest) {
    EXPECT_EQ(strip_leading_v("v0.3.0"), "0.3.0");
    // All leading lower-case "v"s go, not only the first. An upper-case "V" stays, and the text
    // then fails to parse.
    EXPECT_EQ(strip_leading_v("vv0.3.0"), "0.3.0");
    EXPECT_EQ(strip_leading_v("V0.3.0"), "V0.3.0");
    EXPECT_EQ(strip_leading_v("0.3.0"), "0.3.0");
}

TEST(Version, Precedence) {
    // Each row: a < b.
    struct Row {
        // Numeric identifiers compare as numbers of any length, so 2 is below 10 and 2^64 - 1
        // below 2^64. They rank below identifiers with letters.
        const char* a;
        const char* b;
    } rows[] = {
        {"0.2.0", "0.3.0"},
        {"0.2.0", "1.0.0-beta.1"},
        {"0.2.0-rc.1", "0.2.0"},
        {"1.9.0", "1.10.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-2", "1.0.0-10"},
        {"1.0.0-Z", "1.0.0-a"}, // ASCII order
        {"18446744073709551615.0.0", "18446744073709551616.0.0"},
        {"1.0.0-18446744073709551616", "1.0.0-99999999999999999999999"},
        {"1.0.0-99999999999999999999999", "1.0.0-a"},
        // Build metadata: the final tie-break.
        {"1.0.0", "1.0.0+1"},
        {"1.0.0+1", "1.0.0+2"},
        {"1.0.0+2", "1.0.0+10"},
        {"1.0.0+10", "1.0.0+a"},
        {"1.0.0+a", "1.0.0+a.b"},
        {"1.0.0+001", "1.0.0+1"}, // same number, told apart by text
        {"1.0.0-rc.1+zzz", "1.0.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " < " + row.b);
        auto a = Version::parse(row.a), b = Version::parse(row.b);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare(*a, *b), 0);
        // Checked in both directions and against itself, so a comparison that favours one side
        // cannot pass.
        EXPECT_GT(compare(*b, *a), 0);
        EXPECT_EQ(compare(*a, *a), 0);
    }
}

} // namespace
} // namespace pellwick::updates
