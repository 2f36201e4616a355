// The texts of an update under way and of an installed release's notes, and the pace of the
// progress dialog's updates.
#include "updates/update_texts.h"

#include <gtest/gtest.h>

namespace pellwick::updates {
namespace {

using namespace std::chrono_literals;

// Halves round up: 45,650,000 is exactly 45.65 MB and must read 45.7 MB, although the double
// nearest 45.65 lies just below it and would print as 45.6. The unit is settled after rounding, so
// 999,960,000,000 is 999.96 GB, rounds to 1000.0 GB and is shown as 1.0 TB.
TEST(ByteCount, DecimalUnitsOneDigitRoundedIntoTheNextUnit) {
    struct Row {
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.0 KB"},
        {12'345, "12.3 KB"},
        {999'949, "999.9 KB"},
        {999'950, "1.0 MB"}, // rounds to 1000.0 KB: the next unit
        {12'345'678, "12.3 MB"},
        {45'650'000, "45.7 MB"},
        {1'073'741'824, "1.1 GB"},
        {999'960'000'000, "1.0 TB"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(byte_count(row.bytes), row.text) << row.bytes;
}

TEST(ProgressViews, DownloadThenInstall) {
    struct Row {
        const char* what;
        shell::ProgressView view;
        std::string text, detail;
        // Empty while no total is known. For 2000 of 1000 bytes the ratio would be 2, so the
        // fraction is capped at 1.0 while the detail still shows both counts as given.
        std::optional<double> fraction;
        bool cancellable;
    } rows[] = {
        {"nothing yet", download_view("0.2.1", 0, std::nullopt), "Downloading Pellwick 0.2.1\u2026",
         "", std::nullopt, true},
        {"total known", download_view("0.2.1", 12'300'000, 45'600'000),
         "Downloading Pellwick 0.2.1\u2026", "12.3 MB of 45.6 MB", 12.3 / 45.6, true},
        {"total unknown: the bar pulses", download_view("0.2.1", 12'300'000, std::nullopt),
         "Downloading Pellwick 0.2.1\u2026", "12.3 MB", std::nullopt, true},
        {"more than announced", download_view("0.2.1", 2000, 1000),
         "Downloading Pellwick 0.2.1\u2026", "2.0 KB of 1.0 KB", 1.0, true},
        {"installing refuses Cancel", installing_view("0.2.1"), "Installing Pellwick 0.2.1\u2026",
         "", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.view.text, row.text);
        EXPECT_EQ(row.view.detail, row.detail);
        // Ends the test on a mismatch, because the block below dereferences the view's fraction
        // whenever the row has one.
        ASSERT_EQ(row.view.fraction.has_value(), row.fraction.has_value());
        if (row.fraction) {
            // The expected 12.3 / 45.6 and a quotient of whole byte counts may differ in their
            // last bits.
            EXPECT_NEAR(*row.view.fraction, *row.fraction, 1e-9);
        }
        EXPECT_EQ(row.view.cancellable, row.cancellable);
    }
}

TEST(NotesForDisplay, PlainTextWithoutControlOrBidiCharactersAndBounded) {
    // Ten characters too many: the result keeps NOTES_LIMIT - 1 of them, so that with the ellipsis
    // it is exactly NOTES_LIMIT characters long.
    const std::string long_text(NOTES_LIMIT + 10, 'a');
    std::string at_limit;
    for (size_t i = 0; i < NOTES_LIMIT; ++i)
        at_limit += "\u00e9"; // two bytes each: the cut counts characters
    // The cut after NOTES_LIMIT - 1 characters falls behind two of the three blanks. Those are
    // dropped before the ellipsis is added, so this result ends up one character short of the
    // limit.
    const std::string cut_before_blank = std::string(NOTES_LIMIT - 3, 'b') + "   tail";
    struct Row {
        const char* what;
        // Trimming has to come after the removal of characters: in the "nothing left" row,
        // trimming first would stop at the override and the control character and leave a line
        // break behind. Some literals are split because a hex escape would otherwise swallow a
        // following letter such as b or d.
        std::string notes, shown;
    } rows[] = {
        {"plain", "Faster start", "Faster start"},
        {"markup stays text", "<b>x</b> &amp; <a href='y'>", "<b>x</b> &amp; <a href='y'>"},
        {"line breaks kept, CR LF and CR made LF", "one\r\ntwo\rthree\nfour",
         "one\ntwo\nthree\nfour"},
        {"line and paragraph separators are breaks", "a\u2028b\u2029c", "a\nb\nc"},
        {"tab is a space", "a\tb", "a b"},
        {"C0, DEL and C1 controls removed", std::string("a\x01") + "b\x1b[31mc\x7f" + "d\u0085e",
         "ab[31mcde"},
        {"bidi embeddings, overrides and isolates removed",
         "\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee\u2066f\u2067g\u2068h\u2069i", "abcdefghi"},
        {"bidi marks removed", "x\u200Ey\u200Fz\u061C!", "xyz!"},
        {"an override that would reverse the text", "Pay \u202Eroftluaf\u202C now",
         "Pay roftluaf now"},
        {"ill-formed UTF-8 replaced", "caf\xC3 \xE6\x97 ok", "caf\uFFFD \uFFFD ok"},
        {"other scripts kept", "Schnellerer Start \u2014 \u65e9\u3044 \U0001F680",
         "Schnellerer Start \u2014 \u65e9\u3044 \U0001F680"},
        {"surrounding blank space trimmed", "\n\n  Fixes\n\n- one\n  \n", "Fixes\n\n- one"},
        {"nothing left", " \u202E\n\x01 ", ""},
        {"empty", "", ""},
        {"at the limit", at_limit, at_limit},
        {"over the limit: cut with an ellipsis", long_text,
         std::string(NOTES_LIMIT - 1, 'a') + "\u2026"},
        {"over the limit in two-byte characters", at_limit + "\u00e9",
         at_limit.substr(0, (NOTES_LIMIT - 1) * 2) + "\u2026"},
        {"no blank before the ellipsis", cut_before_blank,
         std::string(NOTES_LIMIT - 3, 'b') + "\u2026"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(notes_for_display(row.notes), row.shown);
    }
}

TEST(ProgressPacer, AtMostOneUpdatePerInterval) {
    // The clock's epoch itself: the first call must be due even at time zero, so a zero time point
    // cannot stand for "shown just now".
    const ProgressPacer::Clock::time_point start{};
    struct Row {
        std::chrono::milliseconds at;
        bool due;
    } rows[] = {
        {0ms, true}, // the first
        {10ms, false},  {99ms, false},
        {100ms, true}, // an interval after the last shown
        {150ms, false}, {199ms, false},
        {250ms, true}, // counted from the last shown, not from the last asked
        {1000ms, true},
    };
    // One pacer serves all rows, so their order matters: each answer depends on the last time it
    // said true. At 250 ms it is 150 ms past the update shown at 100 ms; had the refused call at
    // 199 ms restarted the wait, only 51 ms would have passed.
    ProgressPacer pacer;
    for (const auto& row : rows)
        EXPECT_EQ(pacer.due(start + row.at), row.due) << row.at.count();
}

} // namespace
} // namespace pellwick::updates
