#include "config/build_settings.h"
#include "site/page_bootstrap.h"
#include "site/site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace pellwick {
namespace {

Site site_at(std::string_view origin) {
    return Site::resolve_from(origin, build_settings::FALLBACK_ORIGIN);
}

TEST(PageBootstrapScript, OneLineOfTwoStatements) {
    struct Row {
        const char* origin;
        const char* script;
    } rows[] = {
        // The development site: its port is kept, the trailing "/" is not.
        {"http://localhost:3100",
         "document.documentElement.dataset.desktop = \"mac\"; if (window.location.protocol === "
         "\"app:\") window.PELLWICK_ORIGIN = \"http://localhost:3100\";"},
        // A production-like https site.
        {"https://app.pellwick.com",
         "document.documentElement.dataset.desktop = \"mac\"; if (window.location.protocol === "
         "\"app:\") window.PELLWICK_ORIGIN = \"https://app.pellwick.com\";"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(page_bootstrap_script(site_at(row.origin)), row.script);
}

TEST(PageBootstrapScript, AnOriginWithAQuoteAndABackslashStaysOneLiteral) {
    // A double quote is a valid domain code point; a backslash survives in the query.
    const Site site = site_at("http://x\"y.example/?q\\z");
    const std::string origin = site.origin_text();
    ASSERT_EQ(origin, "http://x\"y.example/?q\\z");

    const std::string script = page_bootstrap_script(site);
    const std::string assignment = "window.PELLWICK_ORIGIN = ";
    auto at = script.find(assignment);
    ASSERT_NE(at, std::string::npos) << script;
    ASSERT_TRUE(script.ends_with(';')) << script;
    const std::string literal =
        script.substr(at + assignment.size(), script.size() - 1 - at - assignment.size());
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), origin) << literal;
}

TEST(RefreshScript, DispatchesOnlyThePlainRefreshEvent) {
    // A plain Event: not bubbling, not cancelable, no detail.
    EXPECT_EQ(REFRESH_SCRIPT, "window.dispatchEvent(new Event(\"pellwick:refresh\"))");
}

TEST(JsonStringLiteral, EscapesQuotesBackslashesAndControlsOnly) {
    for (int c = 0; c < 0x80; ++c) {
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
        const std::string literal = json_string_literal(text);
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text) << "byte " << c;
        if (c >= 0x20 && c != '"' && c != '\\') {
            EXPECT_EQ(literal, "\"" + text + "\"") << "byte " << c;
        }
    }
    // Non-ASCII text passes through as it is.
    EXPECT_EQ(json_string_literal("caf\xC3\xA9 \xE2\x80\xA8"), "\"caf\xC3\xA9 \xE2\x80\xA8\"");
}

} // namespace
} // namespace pellwick
