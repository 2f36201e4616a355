// application/x-www-form-urlencoded parsing and serialising.

#include "url/form_urlencoded.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace pellwick::url {
namespace {

struct ParseCase {
    std::string_view input;
    FormPairs expected;
};

TEST(FormUrlencodedParse, SplitsDecodesAndKeepsOrder) {
    const ParseCase cases[] = {
        {"", {}},
        {"a=b", {{"a", "b"}}},
        // Pairs in input order; repeated names are all kept.
        {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
        // Empty sequences are skipped; a name without "=" has an empty value.
        {"&&a&&", {{"a", ""}}},
        {"=x&y=", {{"", "x"}, {"y", ""}}},
        // Only the first "=" splits.
        {"a=b=c", {{"a", "b=c"}}},
        // "+" is a space, but an encoded plus stays a plus.
        {"a+b=c+d&%2B=%20", {{"a b", "c d"}, {"+", " "}}},
        // Broken escapes are kept literally.
        {"%zz=%4", {{"%zz", "%4"}}},
        {"%C3%A9=%E2%98%83", {{"\xC3\xA9", "\xE2\x98\x83"}}},
        // Ill-formed UTF-8, encoded or raw, becomes U+FFFD; one per maximal bad subpart.
        {"%FF=%E2%98", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
        {"a\xC3(=\xF0\x9F\x98", {{"a\xEF\xBF\xBD(", "\xEF\xBF\xBD"}}},
        // "without BOM": a leading BOM is data, not stripped.
        {"%EF%BB%BFa=1",
         {{"\xEF\xBB\xBF"
           "a",
           "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << "input: " << c.input;
}

struct SerializeCase {
    FormPairs pairs;
    std::string_view expected;
};

TEST(FormUrlencodedSerialize, EncodesAllButTheUnreservedFew) {
    const SerializeCase cases[] = {
        {{}, ""},
        {{{"", ""}}, "="},
        {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
        {{{"a b", "c+d"}}, "a+b=c%2Bd"},
        // Only ASCII alphanumerics and *-._ stay as they are.
        {{{"*-._", "~!'()&=%/?#"}}, "*-._=%7E%21%27%28%29%26%3D%25%2F%3F%23"},
        {{{"\xC3\xA9", "\xE2\x98\x83"}}, "%C3%A9=%E2%98%83"},
        {{{"\xFF", "ok"}}, "%EF%BF%BD=ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialize_form_urlencoded(c.pairs), c.expected) << "expected: " << c.expected;
}

TEST(FormUrlencoded, SerializedPairsParseBackUnchanged) {
    const FormPairs pairs = {{"q", "a b&c=d+e"},
                             {"", ""},
                             {"next", "/apps/1?tab=x#y"},
                             {"\xE2\x82\xAC", "100%"},
                             {"q", "again"}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

} // namespace
} // namespace pellwick::url
