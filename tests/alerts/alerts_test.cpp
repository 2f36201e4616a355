/*
 * Drives the unread-alert command against a fake shell and reads back what reached the badge, the
 * notifier and the stored highest id. The fixture builds an application with one unfocused window,
 * and its helpers turn a count and an alert into page JSON and send it through the command
 * handler. State carries over between calls within a test: the first accepted report fixes a
 * baseline, so tests that expect a notification send one report beforehand. Parsing, badge labels,
 * text cleaning and the refresh step are tested directly, without the fixture. One further test
 * swaps in a window and a notifier that check the state's lock whenever they are called.
 */
#include "alerts/alerts.h"
#include "site/page_bootstrap.h"
#include "support/fake_shell.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellwick {
namespace {

using testing::FakeNotifier;
using testing::FakeWindow;

// A fake application with the notification service, AlertState and the main window.
class AlertsTest : public ::testing::Test {
protected:
    // Setup failures abort because GoogleTest's ASSERT macros cannot be used in a constructor, and
    // going on would leave the pointers below null for every test.
    AlertsTest() {
        auto notifier_service = std::make_unique<FakeNotifier>();
        // The raw pointer is taken before the service moves into the builder. Moving a unique_ptr
        // does not move the object, so the tests can still reach the notifier afterwards.
        notifier = notifier_service.get();
        shell::Builder builder;
        builder.service(std::move(notifier_service)).manage<AlertState>();
        auto built = m_backend.build(std::move(builder), config::make_config());
        if (!built)
            std::abort();
        m_owner = std::move(*built);
        app = m_backend.app;
        shell::WindowSpec spec;
        spec.label = "main";
        if (!app->create_window(std::move(spec)))
            std::abort();
        window = &app->fake_window("main");
        // On screen, while the user works in another program.
        window->focused = false;
        // Drops whatever was logged while the window was created, so that a test can compare the
        // whole call list with its own commands' calls.
        window->clear_calls();
    }

    // Empty until a report is accepted, which is not the same as 0, the baseline left by a first
    // report without an alert. It reads without taking the state's mutex, so use it only while no
    // other thread runs a command.
    std::optional<int64_t> highest() { return app->state<AlertState>().highest_alert_id; }

    // The command as the page bridge delivers it.
    shell::Result<std::string> call(std::string_view args_json) {
        return handle_page_command(*app, *window, SET_UNREAD_COMMAND, args_json);
    }
    // Builds the object form of the arguments: report(4, 51) gives
    // {"count":4,"latest":{"id":51,"title":"New rank","body":"Keyword moved"}}. The quotes around
    // title and body come from json_string_literal, so pass raw text.
    static std::string report(uint32_t count, int64_t id, std::string_view title = "New rank",
                              std::string_view body = "Keyword moved") {
        return R"({"count":)" + std::to_string(count) + R"(,"latest":{"id":)" + std::to_string(id) +
               R"(,"title":)" + json_string_literal(title) + R"(,"body":)" +
               json_string_literal(body) + "}}";
    }

    // Borrowed pointers, set by the constructor and valid only for the life of the fixture.
    testing::FakeApp* app = nullptr;
    FakeWindow* window = nullptr;
    FakeNotifier* notifier = nullptr;

private:
    // Declared before m_owner and so destroyed after it: the built application goes first, then
    // the backend that built it.
    testing::FakeBackend m_backend;
    std::unique_ptr<shell::RunnableApp> m_owner;
};

TEST(ParseSetUnreadArgs, ReadsWellFormedArguments) {
    // An ignored value still has to be read past. At 10000 levels, a parser that used a stack
    // frame for each level could run out of stack.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Where an expected body ends in a NUL, it is built with an explicit length of 4, because a
    // plain literal would stop at the NUL and drop it.
    struct Row {
        std::string json;
        SetUnreadArgs expected;
    } rows[] = {
        // latest missing, or null.
        {R"({"count":0})", {0, std::nullopt}},
        {R"({"count":4294967295,"latest":null})", {4294967295u, std::nullopt}},
        // latest as an object; other keys are ignored, at both levels.
        {R"({"count":3,"latest":{"id":7,"title":"T","body":"B"}})", {3, LatestAlert{7, "T", "B"}}},
        {R"({"latest":{"body":"B","seen":false,"id":7,"title":"T"},"count":3,"page":"/apps"})",
         {3, LatestAlert{7, "T", "B"}}},
        // Repeated keys inside ignored values do not matter.
        {R"({"count":1,"extra":{"a":1,"a":2},"latest":{"id":1,"title":"","body":"","x":{"y":1,"y":2}}})",
         {1, LatestAlert{1, "", ""}}},
        // latest as [id, title, body].
        {R"({"count":1,"latest":[-7,"T","B"]})", {1, LatestAlert{-7, "T", "B"}}},
        // The whole int64 range.
        {R"({"count":1,"latest":[9223372036854775807,"",""]})",
         {1, LatestAlert{INT64_MAX, "", ""}}},
        {R"({"count":1,"latest":[-9223372036854775808,"",""]})",
         {1, LatestAlert{INT64_MIN, "", ""}}},
        // Escapes decode to UTF-8.
        {R"({"count":2,"latest":{"id":1,"title":"Caf\u00e9 \ud83d\ude00","body":"a\nb\u0000"}})",
         {2, LatestAlert{1, "Café 😀", std::string("a\nb\0", 4)}}},
        // Whitespace around the text, and deep nesting in an ignored value.
        {" \n{ \"count\" : 5 } \t", {5, std::nullopt}},
        {R"({"count":1,"ignored":)" + deep + "}", {1, std::nullopt}},
    };
    for (const auto& row : rows) {
        auto args = parse_set_unread_args(row.json);
        // The text is cut to 120 characters so that a failure in the deeply nested row does not
        // print some 20000 brackets.
        ASSERT_TRUE(args) << row.json.substr(0, 120) << ": " << args.error().message;
        EXPECT_EQ(*args, row.expected) << row.json.substr(0, 120);
    }
}

// Every malformed call is refused with a clear message and changes nothing.
TEST_F(AlertsTest, ArgumentErrorsAnswerThePageAndChangeNothing) {
    // Sets a state that any leak would disturb: badge 5 and baseline 10. Most rows below carry
    // count 1 and many carry id 11, so a row wrongly accepted would change the badge, and one with
    // an alert would also raise the highest id and post to the unfocused window.
    ASSERT_TRUE(call(report(5, 10)));
    ASSERT_EQ(window->badge, "5");
    window->focused = false;

    const char* rows[] = {
        // Not a JSON object.
        "",
        "not json",
        "null",
        "[]",
        "5",
        R"({"count":1} {})",
        R"({"count":1,})",
        R"({"count":1)",
        "{\"count\":1,\"latest\":{\"id\":11,\"title\":\"\xff\",\"body\":\"\"}}",
        // count: missing, not an integer, out of range.
        "{}",
        R"({"latest":null})",
        R"({"count":null})",
        R"({"count":"1"})",
        R"({"count":true})",
        R"({"count":1.0})",
        R"({"count":1e2})",
        R"({"count":-1})",
        R"({"count":4294967296})",
        R"({"count":18446744073709551616})",
        R"({"count":[1]})",
        // Keys given twice.
        R"({"count":1,"count":2})",
        R"({"count":1,"latest":null,"latest":[11,"t","b"]})",
        R"({"count":1,"latest":{"id":11,"id":12,"title":"t","body":"b"}})",
        R"({"count":1,"latest":{"id":11,"title":"t","title":"u","body":"b"}})",
        // latest: wrong kind, missing fields, wrong arity.
        R"({"count":1,"latest":11})",
        R"({"count":1,"latest":"11"})",
        R"({"count":1,"latest":false})",
        R"({"count":1,"latest":{}})",
        R"({"count":1,"latest":{"id":11,"title":"t"}})",
        R"({"count":1,"latest":{"title":"t","body":"b"}})",
        R"({"count":1,"latest":[]})",
        R"({"count":1,"latest":[11,"t"]})",
        R"({"count":1,"latest":[11,"t","b","x"]})",
        // id: not an integer or out of int64 range.
        R"({"count":1,"latest":[11.0,"t","b"]})",
        R"({"count":1,"latest":[1e1,"t","b"]})",
        R"({"count":1,"latest":["11","t","b"]})",
        R"({"count":1,"latest":[null,"t","b"]})",
        R"({"count":1,"latest":[9223372036854775808,"t","b"]})",
        R"({"count":1,"latest":[-9223372036854775809,"t","b"]})",
        // title and body must be strings.
        R"({"count":1,"latest":[11,5,"b"]})",
        R"({"count":1,"latest":[11,"t",null]})",
        R"({"count":1,"latest":{"id":11,"title":["t"],"body":"b"}})",
    };
    for (const char* json : rows) {
        auto answer = call(json);
        ASSERT_FALSE(answer) << json;
        EXPECT_EQ(answer.error().kind, shell::Error::Kind::Invalid) << json;
        EXPECT_TRUE(answer.error().message.starts_with("invalid arguments for set_unread: "))
            << answer.error().message;
        // The prefix alone is 34 characters, so this asks for at least two more: a reason must
        // follow it.
        EXPECT_GT(answer.error().message.size(), 35u) << json;
    }
    // Checked once after all the rows, since a change made by any of them would still show here.
    // Nothing is posted by the opening report either, as it only set the baseline.
    EXPECT_EQ(window->badge, "5");
    EXPECT_EQ(highest(), 10);
    EXPECT_TRUE(notifier->posted.empty());
}

TEST_F(AlertsTest, OtherCommandsAreRefused) {
    // The arguments would be valid for set_unread, so only the command's name can cause the
    // refusal.
    auto answer = handle_page_command(*app, *window, "set_badge", R"({"count":1})");
    ASSERT_FALSE(answer);
    EXPECT_FALSE(window->badge);
    EXPECT_FALSE(highest());
}

// Zero gives no label at all rather than "0", which is what clears the badge. From 10000 up to the
// largest uint32_t the label stays "9999".
TEST(BadgeLabel, ClampsAtFourDigits) {
    struct Row {
        uint32_t count;
        std::optional<std::string> label;
    } rows[] = {
        {0, std::nullopt},     {1, "1"},       {42, "42"},
        {9998, "9998"},        {9999, "9999"}, {10000, "9999"},
        {4294967295u, "9999"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(badge_label(row.count), row.label) << row.count;
}

TEST_F(AlertsTest, BadgeFollowsEveryCount) {
    // The successful answer is the JSON text null. Comparing the whole result also fails the test
    // if the command returns an error.
    EXPECT_EQ(call(R"({"count":12})"), "null");
    EXPECT_EQ(window->badge, "12");
    EXPECT_EQ(call(R"({"count":10000})"), "null");
    EXPECT_EQ(window->badge, "9999");
    EXPECT_EQ(call(R"({"count":0})"), "null");
    EXPECT_EQ(window->badge, std::nullopt);
    // Three calls and nothing else: a count without an alert never asks for the focus, and
    // clearing the badge goes through the same call as setting it.
    EXPECT_EQ(window->calls(), std::vector<std::string>(3, "set_badge_label"));
}

TEST_F(AlertsTest, FirstReportSetsTheBaselineThenOnlyHigherIdsAreAnnounced) {
    // Id 50 is the first one seen, so it counts as already known: it is stored but not announced.
    EXPECT_EQ(call(report(3, 50)), "null");
    EXPECT_TRUE(notifier->posted.empty());
    EXPECT_EQ(highest(), 50);

    // The same id, then a lower one: nothing, and the highest stays.
    ASSERT_TRUE(call(report(3, 50)));
    ASSERT_TRUE(call(report(2, 10)));
    EXPECT_TRUE(notifier->posted.empty());
    EXPECT_EQ(highest(), 50);

    // A higher id while the window is not focused: exactly one notification.
    ASSERT_TRUE(call(report(4, 51, "Rank up", "Your app moved to #3")));
    ASSERT_EQ(notifier->posted.size(), 1u);
    EXPECT_EQ(notifier->posted[0].title, "Rank up");
    EXPECT_EQ(notifier->posted[0].body, "Your app moved to #3");
    // Repeating id 51, or sending a count with no alert, must leave the number of notifications at
    // one.
    ASSERT_TRUE(call(report(4, 51)));
    ASSERT_TRUE(call(R"({"count":4})"));
    EXPECT_EQ(notifier->posted.size(), 1u);

    // A higher id while focused: recorded, not announced, and not announced later either.
    window->focused = true;
    ASSERT_TRUE(call(report(5, 52)));
    EXPECT_EQ(highest(), 52);
    window->focused = false;
    // The highest id rose to 52 while the window had the focus, so the same id is no longer new
    // once the focus is gone.
    ASSERT_TRUE(call(report(5, 52)));
    EXPECT_EQ(notifier->posted.size(), 1u);
    EXPECT_EQ(window->badge, "5");
}

// A first report with no alert stores 0 instead of leaving the baseline unset. Otherwise the next
// report, id 1, would itself become the baseline and go unannounced.
TEST_F(AlertsTest, FirstReportWithoutAlertSetsBaselineZero) {
    ASSERT_TRUE(call(R"({"count":0,"latest":null})"));
    EXPECT_EQ(highest(), 0);
    ASSERT_TRUE(call(report(1, 1)));
    EXPECT_EQ(notifier->posted.size(), 1u);
    EXPECT_EQ(highest(), 1);
}

TEST_F(AlertsTest, NegativeIdsAreNeverAnnounced) {
    // The baseline never falls below 0. Were -5 stored as it stands, the -3 that follows would be
    // higher and would be announced.
    ASSERT_TRUE(call(report(1, -5)));
    EXPECT_EQ(highest(), 0);
    ASSERT_TRUE(call(report(1, -3)));
    ASSERT_TRUE(call(report(1, INT64_MIN)));
    EXPECT_EQ(highest(), 0);
    EXPECT_TRUE(notifier->posted.empty());
}

TEST_F(AlertsTest, ShellFailuresAreIgnored) {
    ASSERT_TRUE(call(report(1, 1)));
    // Neither the badge nor the focus question answers, and the post fails.
    window->fail("set_badge_label");
    window->fail("is_focused");
    // Set to true on purpose: if the fake's value got through despite the failure, no notification
    // would be tried and the count below would be 0.
    window->focused = true;
    notifier->failing = true;
    EXPECT_EQ(call(report(2, 2)), "null");
    // An unanswered focus question counts as unfocused.
    EXPECT_EQ(notifier->posted.size(), 1u);
    // The id is recorded although the post failed, so this alert is not tried again. The badge
    // keeps "1" because its update to "2" failed.
    EXPECT_EQ(highest(), 2);
    EXPECT_EQ(window->badge, "1");
}

TEST_F(AlertsTest, NotificationTextIsCleanedAndCut) {
    // Sets the baseline to 0, so ids 1 and 2 below are both announced.
    ASSERT_TRUE(call(R"({"count":0})"));
    std::string title;
    for (int i = 0; i < 25; ++i)
        title += "é日😀a"; // 100 scalar values of 1 to 4 bytes
    // The title limit is 80 scalar values, not bytes: 20 repeats of 4 scalars, which take 200
    // bytes.
    std::string expected_title;
    for (int i = 0; i < 20; ++i)
        expected_title += "é日😀a";
    std::string body = "Line one\nLine two\r\n\tend";
    body += std::string(300, 'x');

    ASSERT_TRUE(call(report(1, 1, title, body)));
    // A title made only of control characters cleans to nothing, yet the notification is still
    // posted.
    ASSERT_TRUE(call(report(1, 2, "\x01\x1f\x7f\xc2\x80\xc2\x9f\t\n", "")));
    ASSERT_EQ(notifier->posted.size(), 2u);
    EXPECT_EQ(notifier->posted[0].title, expected_title);
    // Without its controls the opening text has 8 + 8 + 3 = 19 characters, so 221 of the 300 x's
    // fit within the body limit of 240.
    EXPECT_EQ(notifier->posted[0].body, "Line oneLine twoend" + std::string(240 - 19, 'x'));
    EXPECT_EQ(notifier->posted[1].title, "");
    EXPECT_EQ(notifier->posted[1].body, "");
}

TEST(NotificationText, RemovesControlsThenCountsScalars) {
    // The limit applies to the text after removal and replacement: four newlines and "abc" cut at
    // 2 give "ab", and four ill-formed bytes cut at 1 give a single U+FFFD. The long control row
    // needs its length of 15 because it contains a NUL, and its literal is split because a letter
    // such as c would be read as part of the hex escape before it.
    struct Row {
        std::string text;
        size_t max;
        std::string expected;
    } rows[] = {
        {"plain", 80, "plain"},
        {"abcdef", 3, "abc"},
        // Controls do not count towards the limit.
        {"\n\n\n\nabc", 2, "ab"},
        // C0, DEL and C1 go; U+00A0 just after C1 stays.
        {std::string("a\0b\x1f"
                     "c\x7f"
                     "d\xc2\x80"
                     "e\xc2\x9f"
                     "f\xc2\xa0",
                     15),
         80, "abcdef\xc2\xa0"},
        // Cut between multi-byte characters, never inside one.
        {"日本語", 2, "日本"},
        {"😀😀", 1, "😀"},
        {"abc", 0, ""},
        // Ill-formed UTF-8 becomes U+FFFD instead of passing through.
        {"\xff", 80, "\uFFFD"},
        {"a\xe6\x97", 80, "a\uFFFD\uFFFD"},
        {"\xc0\xaf", 80, "\uFFFD\uFFFD"},
        {"\xed\xa0\x80", 80, "\uFFFD\uFFFD\uFFFD"},
        {"\xf4\x90\x80\x80", 1, "\uFFFD"},
        // Bidirectional embeddings, overrides and isolates go; their neighbours stay.
        {"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee", 80, "abcde"},
        {"\u2066f\u2067g\u2068h\u2069i", 80, "fghi"},
        {"gpj.\u202Eexe", 80, "gpj.exe"},
        {"\u2029\u2065\u206A\u200F", 80, "\u2029\u2065\u206A\u200F"},
        {"\u202E\u202E\u202Exyz", 2, "xy"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(notification_text(row.text, row.max), row.expected) << row.text;
}

TEST(MarkupEscaped, TheTextShowsAsWritten) {
    // Only &, < and > are replaced; quotes stay. Escaping is not idempotent, since "&amp;" becomes
    // "&amp;amp;", so text must pass through it exactly once.
    struct Row {
        const char* text;
        const char* expected;
    } rows[] = {
        {"plain text", "plain text"},
        {"Rank & file", "Rank &amp; file"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"<a href=\"https://evil.example\">win</a>",
         "&lt;a href=\"https://evil.example\"&gt;win&lt;/a&gt;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
        {"日本 & 😀", "日本 &amp; 😀"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(markup_escaped(row.text), row.expected) << row.text;
}

TEST_F(AlertsTest, TheBodyIsEscapedUnlessTheServerReadsPlainText) {
    ASSERT_TRUE(call(R"({"count":0})"));
    const std::string body = "<b>1 & 2</b>";
    struct Row {
        std::optional<bool> markup; // nullopt: the server does not say
        const char* expected;
    } rows[] = {
        {false, "<b>1 & 2</b>"},
        {true, "&lt;b&gt;1 &amp; 2&lt;/b&gt;"},
        {std::nullopt, "&lt;b&gt;1 &amp; 2&lt;/b&gt;"},
    };
    // Raised before each report, giving ids 2, 3 and 4 over a baseline of 0. A repeated id would
    // post nothing, and back() would return the previous row's notification.
    int64_t id = 1;
    for (const auto& row : rows) {
        // Changed between reports to the same notifier, so the answer has to be looked up for each
        // notification and not remembered from the first. A server that does not say is treated as
        // one that reads markup.
        notifier->markup = row.markup;
        ASSERT_TRUE(call(report(1, ++id, "A <b> & title", body)));
        ASSERT_FALSE(notifier->posted.empty());
        EXPECT_EQ(notifier->posted.back().body, row.expected);
        // The title is plain text for every server.
        EXPECT_EQ(notifier->posted.back().title, "A <b> & title");
    }
}

// Whether another thread finds `mutex` taken right now.
bool held_elsewhere(std::mutex& mutex) {
    bool held = false;
    // A separate thread is needed because try_lock on a std::mutex the calling thread already owns
    // is undefined. Joining at once makes the result ready to read and keeps the caller inside its
    // shell call during the check.
    std::thread([&] {
        held = !mutex.try_lock();
        if (!held)
            mutex.unlock();
    }).join();
    return held;
}

// Records, at each shell call of set_unread, whether the AlertState lock is held.
struct LockWatch {
    // Must be set before the first shell call, because look dereferences it without a check.
    std::mutex* alert_lock = nullptr;
    std::vector<std::string> calls_under_lock;
    void look(const char* call) {
        if (held_elsewhere(*alert_lock))
            calls_under_lock.emplace_back(call);
    }
};
// Checks the lock before passing each call on to the fake, so the fake's own log and state work as
// usual.
class WatchedWindow : public FakeWindow {
public:
    explicit WatchedWindow(LockWatch& watch) : FakeWindow({}), m_watch(watch) {}
    shell::Status set_badge_label(std::optional<std::string> label) override {
        m_watch.look("set_badge_label");
        return FakeWindow::set_badge_label(std::move(label));
    }
    shell::Result<bool> is_focused() override {
        m_watch.look("is_focused");
        return FakeWindow::is_focused();
    }

private:
    LockWatch& m_watch;
};
class WatchedNotifier : public FakeNotifier {
public:
    explicit WatchedNotifier(LockWatch& watch) : m_watch(watch) {}
    shell::Status notify(std::string_view title, std::string_view body) override {
        m_watch.look("notify");
        return FakeNotifier::notify(title, body);
    }

private:
    LockWatch& m_watch;
};

TEST(SetUnread, HoldsTheAlertLockOnlyToUpdateTheHighestId) {
    // Declared first so that it is destroyed last: the notifier and the window both keep a
    // reference to it.
    LockWatch watch;
    auto notifier_service = std::make_unique<WatchedNotifier>(watch);
    WatchedNotifier& notifier = *notifier_service;
    shell::Builder builder;
    builder.service(std::move(notifier_service)).manage<AlertState>();
    testing::FakeBackend backend;
    auto app = backend.build(std::move(builder), config::make_config());
    ASSERT_TRUE(app);
    // The mutex exists only once the application is built, so the watch is pointed at it here,
    // before any command runs.
    watch.alert_lock = &(*app)->state<AlertState>().mutex;
    WatchedWindow window(watch);

    // The first call only sets the baseline and the badge. The second has a higher id, so it goes
    // through all three watched calls.
    set_unread(**app, window, {1, LatestAlert{1, "old", ""}});
    set_unread(**app, window, {2, LatestAlert{2, "new", ""}});

    EXPECT_EQ(window.calls(),
              (std::vector<std::string>{"set_badge_label", "set_badge_label", "is_focused"}));
    // Shows that notify was reached. Without this, an empty list below could simply mean the call
    // was never made.
    EXPECT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(watch.calls_under_lock, std::vector<std::string>{});
}

TEST(RefreshStep, AsksOnlyAnUnfocusedPage) {
    struct Row {
        bool focused;
        bool focus_fails;
        std::vector<std::string> scripts;
    } rows[] = {
        // Unfocused: the page gets the refresh event.
        {false, false, {std::string(REFRESH_SCRIPT)}},
        // Focused: nothing.
        {true, false, {}},
        // No answer to the focus question: nothing this round.
        {false, true, {}},
    };
    // Each row gets a new window, so its script list holds only what this one step ran.
    for (const auto& row : rows) {
        shell::WindowSpec spec;
        spec.label = "main";
        FakeWindow window(std::move(spec));
        window.focused = row.focused;
        // A failed focus question has the opposite effect here to the one in set_unread: there the
        // alert is still announced, here the page is left alone.
        if (row.focus_fails)
            window.fail("is_focused");
        refresh_step(window);
        EXPECT_EQ(window.scripts, row.scripts) << row.focused << row.focus_fails;
    }
}

} // namespace
} // namespace pellwick
