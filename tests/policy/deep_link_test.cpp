/*
 * Feeds links to confirmation_target() and handle_open_urls() and checks which web page, if any,
 * they lead to. The first function picks the first acceptable link of a request, reads its token
 * and optional "next" path, and builds the confirmation address on the given site. The second
 * loads that page in the main window and brings the window forward. A bad token rejects the link,
 * while a bad "next" is merely left out. A request without an acceptable link leaves the window as
 * it was.
 */
#include "policy/deep_link.h"
#include "policy_app.h"

#include <gtest/gtest.h>

namespace pellwick {
namespace {

using testing::PolicyApp;

// The shortest accepted length, 10 + 7 + 3 characters, mixing small letters, capitals, "-", "_"
// and a digit.
const std::string TOKEN_20 = "abcdefghijKLMNOPQ-_9";
// The longest accepted length: 100 + 99 + 1 characters.
const std::string TOKEN_200 = std::string(100, 'a') + std::string(99, 'Z') + "-";
const std::string LINK = "pellwick://auth/confirm?token=";
const std::string TARGET = "https://app.pellwick.com/auth/confirm?token=";

// Turns the result into an optional string that rows can compare directly; nullopt means that no
// link in the list was accepted. The address is copied out before the local url goes away.
std::optional<std::string> target(const std::vector<std::string>& urls,
                                  const Site& site = testing::production_site()) {
    auto url = confirmation_target(urls, site);
    if (!url)
        return std::nullopt;
    return std::string(url->href());
}

TEST(ConfirmationTarget, Token) {
    // Guards the constants: a miscounted token would shift the length limits that the rows rely
    // on.
    ASSERT_EQ(TOKEN_20.size(), 20u);
    ASSERT_EQ(TOKEN_200.size(), 200u);
    struct Row {
        std::string link;
        std::optional<std::string> expected;
    } rows[] = {
        // Shortest and longest tokens.
        {LINK + TOKEN_20, TARGET + TOKEN_20},
        {LINK + TOKEN_200, TARGET + TOKEN_200},
        // One byte too short, one too long.
        {LINK + TOKEN_20.substr(1), std::nullopt},
        {LINK + TOKEN_200 + "a", std::nullopt},
        // Characters outside A-Z a-z 0-9 - _; "+" decodes to a space.
        {LINK + "abcdefghij.klmnopqrst", std::nullopt},
        {LINK + "abcdefghij+klmnopqrst", std::nullopt},
        {LINK + "abcdefghij%20klmnopqrst", std::nullopt},
        {LINK + "abcdefghij%C3%A9klmnopqr", std::nullopt},
        {LINK + "abcdefghij%FFklmnopqrst", std::nullopt},
        // A percent-encoded letter counts after decoding.
        {LINK + "%41bcdefghijklmnopqrst", TARGET + "Abcdefghijklmnopqrst"},
        // The last token wins, whether or not the first was valid.
        {LINK + "short&token=" + TOKEN_20, TARGET + TOKEN_20},
        {LINK + TOKEN_20 + "&token=short", std::nullopt},
        // No token, an empty one, a name that only looks alike.
        {"pellwick://auth/confirm", std::nullopt},
        {"pellwick://auth/confirm?token", std::nullopt},
        {"pellwick://auth/confirm?Token=" + TOKEN_20, std::nullopt},
        {"pellwick://auth/confirm?tokens=" + TOKEN_20, std::nullopt},
        // Other parameters and a fragment are ignored.
        {"pellwick://auth/confirm?a=1&&token=" + TOKEN_20 + "&b#frag", TARGET + TOKEN_20},
    };
    for (const auto& row : rows)
        EXPECT_EQ(target({row.link}), row.expected) << row.link;
}

// The value is decoded, checked and encoded again, which is why "%20" goes in and "+" comes out. A
// plain prefix match is not enough, since "/apps" passes and "/appsx" does not. The limit is 500
// bytes: long_path has 6 + 494, and one more "x" gets it dropped. Only the last "next" is judged,
// so a bad one is not replaced by an earlier good one.
TEST(ConfirmationTarget, Next) {
    const std::string base = LINK + TOKEN_20 + "&next=";
    const std::string with = TARGET + TOKEN_20 + "&next=";
    const std::string long_path = "/apps/" + std::string(494, 'x'); // 500 bytes
    struct Row {
        std::string link;
        std::string expected;
    } rows[] = {
        // Forwarded whole, its own query and fragment encoded.
        {base + "/apps/123/keywords?tab=rank", with + "%2Fapps%2F123%2Fkeywords%3Ftab%3Drank"},
        {base + "%2Fapps%2F7%3Fa%3D1%26b%3D2%23top", with + "%2Fapps%2F7%3Fa%3D1%26b%3D2%23top"},
        {base + "/alerts%23new", with + "%2Falerts%23new"},
        // A raw "#" ends the link's own query.
        {base + "/alerts#new", with + "%2Falerts"},
        {base + "/auth", with + "%2Fauth"},
        {base + "/web/my%20page", with + "%2Fweb%2Fmy+page"},
        {base + long_path, with + "%2Fapps%2F" + std::string(494, 'x')},
        // The last "next" wins.
        {base + "/pricing&next=/apps", with + "%2Fapps"},
        // Dropped, while the sign-in itself proceeds.
        {base + "/pricing", TARGET + TOKEN_20},
        {base + "/", TARGET + TOKEN_20},
        {base, TARGET + TOKEN_20},
        {base + "/appsx", TARGET + TOKEN_20},
        {base + "https://evil.example/apps", TARGET + TOKEN_20},
        {base + "https%3A%2F%2Fapp.pellwick.com%2Fapps", TARGET + TOKEN_20},
        {base + "//evil.example/apps", TARGET + TOKEN_20},
        {base + "?/apps", TARGET + TOKEN_20},
        {base + long_path + "x", TARGET + TOKEN_20},
        {base + "/apps&next=/pricing", TARGET + TOKEN_20},
    };
    for (const auto& row : rows)
        EXPECT_EQ(target({row.link}), row.expected) << row.link;
}

// The token is good wherever a row has one, so scheme, host or path decides. The path must match
// exactly: a trailing slash or a further segment is enough to refuse the link.
TEST(ConfirmationTarget, SchemeHostAndPath) {
    struct Row {
        std::string link;
        bool valid;
    } rows[] = {
        // The scheme is lower-cased by parsing.
        {"PELLWICK://auth/confirm?token=" + TOKEN_20, true},
        // The host of a non-special scheme keeps its case.
        {"pellwick://AUTH/confirm?token=" + TOKEN_20, false},
        {"pellwick://auth/Confirm?token=" + TOKEN_20, false},
        {"pellwick://auth/confirm/?token=" + TOKEN_20, false},
        {"pellwick://auth/confirm/x?token=" + TOKEN_20, false},
        {"pellwick://auth?token=" + TOKEN_20, false},
        // Without "//" there is no host.
        {"pellwick:auth/confirm?token=" + TOKEN_20, false},
        {"pellwick:/auth/confirm?token=" + TOKEN_20, false},
        {"pellwick://authx/confirm?token=" + TOKEN_20, false},
        {"pellwick://login/confirm?token=" + TOKEN_20, false},
        {"https://auth/confirm?token=" + TOKEN_20, false},
        {"https://app.pellwick.com/auth/confirm?token=" + TOKEN_20, false},
        {"pellwick-dev://auth/confirm?token=" + TOKEN_20, false},
        {"not a url at all", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(target({row.link}).has_value(), row.valid) << row.link;
}

TEST(ConfirmationTarget, FirstValidLinkOfTheRequestWins) {
    // Also 20 characters long, so both links are acceptable and their order alone decides.
    const std::string second = "ZYXWVUTSRQPONMLKJIHG";
    EXPECT_EQ(target({}), std::nullopt);
    // A link with a short token and a text that does not parse are passed over, and the search
    // goes on to the third entry.
    EXPECT_EQ(target({"pellwick://auth/confirm?token=short", "::", LINK + TOKEN_20}),
              TARGET + TOKEN_20);
    EXPECT_EQ(target({LINK + TOKEN_20, LINK + second}), TARGET + TOKEN_20);
    // A dropped "next" does not count against its link, so the first one still wins over the plain
    // link after it.
    EXPECT_EQ(target({LINK + second + "&next=/pricing", LINK + TOKEN_20}), TARGET + second);
}

// The link does not say which site to use; scheme, host and port 3100 come from the Site argument.
TEST(ConfirmationTarget, KeepsTheSitesSchemeHostAndPort) {
    EXPECT_EQ(target({LINK + TOKEN_20}, testing::development_site()),
              "http://localhost:3100/auth/confirm?token=" + TOKEN_20);
}

TEST(OpenUrls, ValidLinkLoadsTheConfirmationPageAndBringsTheWindowBack) {
    PolicyApp fake;
    auto& main = fake.main();
    // The window starts minimized and hidden, so the state checked at the end is the handler's
    // work.
    main.minimize();
    main.visible = false;

    handle_open_urls(*fake.app, testing::production_site(), {LINK + TOKEN_20 + "&next=/apps/1"});

    EXPECT_EQ(main.navigations, std::vector<std::string>{TARGET + TOKEN_20 + "&next=%2Fapps%2F1"});
    // The page is requested before the window is brought back. The minimize() above leaves no
    // entry in this log.
    EXPECT_EQ(main.calls(),
              (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
    EXPECT_FALSE(main.minimized);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
}

TEST(OpenUrls, FailedStepsAreIgnored) {
    PolicyApp fake;
    auto& main = fake.main();
    // set_focus is left working: it comes after the three failing steps, so a focused window shows
    // that none of them ended the sequence.
    for (const char* op : {"navigate", "unminimize", "show"})
        main.fail(op);
    handle_open_urls(*fake.app, testing::production_site(), {LINK + TOKEN_20});
    EXPECT_EQ(main.calls(),
              (std::vector<std::string>{"navigate", "unminimize", "show", "set_focus"}));
    EXPECT_TRUE(main.focused);
}

TEST(OpenUrls, OtherLinksDoNothingAtAll) {
    PolicyApp fake;
    auto& main = fake.main();
    // A minimized window would reveal an unwanted unminimize, even if the call log missed it.
    main.minimize();
    handle_open_urls(*fake.app, testing::production_site(),
                     {"pellwick://open/apps", "pellwick://auth/confirm?token=short",
                      "pellwick://AUTH/confirm?token=" + TOKEN_20});
    handle_open_urls(*fake.app, testing::production_site(), {});
    EXPECT_TRUE(main.calls().empty());
    EXPECT_TRUE(main.minimized);
}

TEST(OpenUrls, WithoutMainWindowTheRequestIsIgnored) {
    PolicyApp fake(PolicyApp::MainWindow::Missing);
    handle_open_urls(*fake.app, testing::production_site(), {LINK + TOKEN_20});
    // No window is created to stand in for the main one.
    EXPECT_TRUE(fake.app->windows().empty());
}

} // namespace
} // namespace pellwick
