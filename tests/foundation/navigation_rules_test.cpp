/*
 * Checks the decisions made around page loads, mostly as tables of rows run through one loop.
 * NavigationFrames is tested as an object with memory, so the order of its calls matters and the
 * time of each is passed in rather than read from a clock. The app-load functions keep no state:
 * app_load_of gives the URL to wait for, holds_navigation compares other navigations with it, and
 * app_load_outlives_failure says whether the wait goes on after a failed load. The last tests
 * cover turning a response into a download and the single spelling, from same_url_key, that URL
 * comparisons rest on.
 */
#include "shell/navigation_rules.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellwick {
namespace {

using shell::Frame;
using shell::LoadFailureKind;
using shell::NavigationFrames;
using namespace std::chrono_literals;

// The clock's epoch serves as a fixed start. Other moments are made by adding durations to it, so
// lifetimes are checked to the millisecond without sleeping.
const NavigationFrames::Clock::time_point T0{};

TEST(NavigationFrames, AnAnnouncedLinkIsTheTopFramesOnceWhileItLasts) {
    struct Step {
        const char* what;
        bool ready;                     // the extension announced itself before
        std::vector<const char*> links; // announced at T0
        std::vector<const char*> asked; // navigations, in order, at `at`
        // One offset from T0 for the whole row: every URL in `asked` is asked about at that same
        // moment.
        NavigationFrames::Clock::duration at;
        // One answer for each entry of `asked`, in the same order.
        std::vector<Frame> frames;
    } steps[] = {
        {"without the extension every navigation is the top frame's",
         false,
         {},
         {"https://a.example/"},
         0ms,
         {Frame::Top}},
        {"with it an unannounced navigation is unknown",
         true,
         {},
         {"https://a.example/"},
         0ms,
         {Frame::Unknown}},
        {"an announced link is the top frame's, once",
         true,
         {"https://a.example/x"},
         {"https://a.example/x", "https://a.example/x"},
         10ms,
         {Frame::Top, Frame::Unknown}},
        {"announced twice, it counts twice",
         true,
         {"https://a.example/x", "https://a.example/x"},
         {"https://a.example/x", "https://a.example/x", "https://a.example/x"},
         0ms,
         {Frame::Top, Frame::Top, Frame::Unknown}},
        {"only the link's own URL",
         true,
         {"https://a.example/x"},
         {"https://a.example/y", "https://a.example/x"},
         0ms,
         {Frame::Unknown, Frame::Top}},
        {"at its lifetime it still counts",
         true,
         {"https://a.example/x"},
         {"https://a.example/x"},
         NavigationFrames::LINK_LIFETIME,
         {Frame::Top}},
        {"past it the click was cancelled",
         true,
         {"https://a.example/x"},
         {"https://a.example/x"},
         NavigationFrames::LINK_LIFETIME + 1ms,
         {Frame::Unknown}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A new object for each row, since readiness and announced links are remembered and would
        // otherwise reach the next row.
        NavigationFrames frames;
        // Without this call an unannounced URL still counts as the top frame's; after it, the same
        // URL is Unknown.
        if (step.ready)
            frames.extension_ready();
        // Announcements come before the questions because each question uses one up: two
        // announcements of /x and three questions give Top, Top, Unknown.
        for (const char* link : step.links)
            frames.link_announced(link, T0);
        std::vector<Frame> seen;
        for (const char* url : step.asked)
            seen.push_back(frames.frame_of(url, T0 + step.at));
        // Comparing the whole list checks the order too: a link used up too early or too late
        // shows as a shifted answer.
        EXPECT_EQ(seen, step.frames);
    }
}

TEST(NavigationFrames, AnOldLinkIsForgottenWhenANewOneIsAnnounced) {
    NavigationFrames frames;
    frames.extension_ready();
    frames.link_announced("https://a.example/old", T0);
    // The old link is 1 ms past its lifetime when the new one is announced.
    frames.link_announced("https://a.example/new", T0 + NavigationFrames::LINK_LIFETIME + 1ms);
    // At this moment the old link is 2 ms past its lifetime and the new one is 1 ms old, so only
    // the new one may count.
    auto now = T0 + NavigationFrames::LINK_LIFETIME + 2ms;
    EXPECT_EQ(frames.frame_of("https://a.example/old", now), Frame::Unknown);
    EXPECT_EQ(frames.frame_of("https://a.example/new", now), Frame::Top);
}

TEST(NavigationFrames, URLsLetGoForEitherFrameAreKeptAFew) {
    NavigationFrames frames;
    // The bound is inclusive, so this lets go of one URL more than is kept: /0 up to /LET_GO_KEPT.
    // Exactly one, /0, has to give way.
    for (std::size_t i = 0; i <= NavigationFrames::LET_GO_KEPT; ++i)
        frames.let_go("https://a.example/" + std::to_string(i));
    EXPECT_FALSE(frames.was_let_go("https://a.example/0")); // the oldest made room
    EXPECT_TRUE(frames.was_let_go("https://a.example/1"));
    EXPECT_TRUE(
        frames.was_let_go("https://a.example/" + std::to_string(NavigationFrames::LET_GO_KEPT)));
    // A URL that was never let go is not mistaken for one, though it shares the site with those
    // that were.
    EXPECT_FALSE(frames.was_let_go("https://a.example/other"));

    // A load is held back from reporting only when its URL was let go and the top document is a
    // different one. The second row still finds /1 let go, so neither was_let_go nor the first
    // row's question uses the entry up.
    struct Row {
        const char* address;
        const char* top_document;
        bool reported;
    } rows[] = {
        {"https://a.example/1", "https://a.example/1", true},    // it became the top document
        {"https://a.example/1", "https://a.example/", false},    // a frame's load
        {"https://a.example/other", "https://a.example/", true}, // the top frame's own
    };
    for (const Row& row : rows)
        EXPECT_EQ(frames.reports_loaded(row.address, row.top_document), row.reported)
            << row.address << " over " << row.top_document;
}

// Only a URL with a fragment, whose part before the '#' is the document already shown, gives
// nothing to wait for, as such a move loads no document. Text that is no URL gets no such
// treatment: "not a url#x" over "not a url" is still waited for.
TEST(AppLoadGate, AnAskedForLoadIsWaitedForUnlessItOnlyMovesWithinTheDocument) {
    struct Row {
        const char* url;
        // Empty when no document is shown yet; every load is then waited for.
        std::optional<std::string_view> shown;
        std::optional<std::string> waited_for;
    } rows[] = {
        {"https://a.example/apps", std::nullopt, "https://a.example/apps"},
        {"https://a.example/apps", "app://pellwick/index.html", "https://a.example/apps"},
        {"HTTPS://A.example/apps", "app://pellwick/index.html", "https://a.example/apps"},
        {"https://a.example/apps#inbox", "https://a.example/apps", std::nullopt},
        {"https://a.example/apps#inbox", "https://a.example/apps#sent", std::nullopt},
        // Without a fragment the same address is loaded again.
        {"https://a.example/apps", "https://a.example/apps#inbox", "https://a.example/apps"},
        {"https://a.example/apps", "https://a.example/apps", "https://a.example/apps"},
        // Another document's fragment is a load of that document.
        {"https://a.example/apps?x#inbox", "https://a.example/apps",
         "https://a.example/apps?x#inbox"},
        {"https://a.example/apps#inbox", "not a url", "https://a.example/apps#inbox"},
        {"not a url#x", "not a url", "not a url#x"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shell::app_load_of(row.url, row.shown), row.waited_for)
            << row.url << " over " << row.shown.value_or("nothing");
}

TEST(AppLoadGate, HoldsTheOldDocumentsNavigationsUntilTheAskedForLoadCommits) {
    const std::optional<std::string> asked = shell::same_url_key("https://a.example/apps");
    struct Row {
        const char* what;
        std::optional<std::string> app_load;
        const char* url;
        // A redirect passes whatever its URL, since the asked-for load may end at another address,
        // such as /signin here.
        bool redirect;
        bool held;
    } rows[] = {
        {"nothing asked for", std::nullopt, "https://a.example/signin", false, false},
        {"another URL", asked, "https://a.example/signin", false, true},
        {"the asked-for load itself", asked, "https://a.example/apps", false, false},
        {"the same URL as another spelling", asked, "HTTPS://A.example:443/apps", false, false},
        {"a redirect of it", asked, "https://a.example/signin", true, false},
        {"no URL at all", asked, "", false, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shell::holds_navigation(row.app_load, row.url, row.redirect), row.held)
            << row.what;
}

// The wait goes on only if three things hold together: a load was asked for, the failure is a
// cancellation, and it names a different URL. Starting the new load cancels the old one, and that
// report must not end the wait.
TEST(AppLoadGate, OnlyTheCancelledLoadOfAnotherURLLeavesItWaiting) {
    const std::optional<std::string> asked = shell::same_url_key("https://a.example/apps");
    struct Row {
        const char* what;
        std::optional<std::string> app_load;
        // Empty when the failure names no URL. It cannot then be told apart from the asked-for
        // load, and the wait ends.
        std::optional<std::string_view> failing;
        LoadFailureKind kind;
        bool waits;
    } rows[] = {
        {"the load it cancelled", asked, "app://pellwick/index.html", LoadFailureKind::Cancelled,
         true},
        {"the asked-for load cancelled", asked, "https://a.example/apps",
         LoadFailureKind::Cancelled, false},
        {"written another way", asked, "https://A.EXAMPLE/apps", LoadFailureKind::Cancelled, false},
        {"another URL failing otherwise", asked, "app://pellwick/index.html",
         LoadFailureKind::NoConnection, false},
        {"the asked-for load failing", asked, "https://a.example/apps", LoadFailureKind::TimedOut,
         false},
        {"a failure with no URL", asked, std::nullopt, LoadFailureKind::Cancelled, false},
        {"nothing asked for", std::nullopt, "https://a.example/", LoadFailureKind::Cancelled,
         false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shell::app_load_outlives_failure(row.app_load, row.failing, row.kind), row.waits)
            << row.what;
}

// A type that cannot be shown is a download whatever else is true. One that can be shown needs
// both the main document and a disposition of exactly "attachment", so "attachments" must not
// match by its beginning.
TEST(ResponseBecomesDownload, ATypeNotShownOrTheMainDocumentSentAsAnAttachment) {
    struct Row {
        bool type_shown;
        bool main_document;
        const char* disposition;
        bool download;
    } rows[] = {
        {true, true, "", false},
        {true, true, "inline", false},
        {true, true, "attachment", true},
        {true, true, "ATTACHMENT", true}, // a type is case-insensitive
        {true, true, "attachments", false},
        {true, false, "attachment", false}, // a frame's or a resource's attachment is shown
        {false, false, "", true},           // nothing could show it
        {false, true, "inline", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(
            shell::response_becomes_download(row.type_shown, row.main_document, row.disposition),
            row.download)
            << row.type_shown << row.main_document << row.disposition;
}

TEST(SameUrlKey, OneSpellingForAURL) {
    // Scheme and host go to lower case, :443 is dropped as the default port of https, and
    // /a/../apps shrinks to /apps.
    EXPECT_EQ(shell::same_url_key("HTTPS://A.example:443/a/../apps"), "https://a.example/apps");
    EXPECT_EQ(shell::same_url_key("https://a.example"), "https://a.example/");
    // Text that does not parse comes back unchanged, so it can still be compared with itself.
    EXPECT_EQ(shell::same_url_key("not a url"), "not a url");
}

} // namespace
} // namespace pellwick
