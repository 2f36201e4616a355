/*
 * Checks how a window too large for its monitor is shrunk and, where needed, moved so that its
 * frame lies within the work area. The monitor is found from the frame's place or, where the
 * compositor names monitors, from their indices. The frame's size less the inner size gives the
 * borders, which are taken off the work area to get the largest inner size. Results are compared
 * as short texts, so a table row can state size and place together.
 */
#include "window_state/fit.h"

#include <gtest/gtest.h>
#include <string>

namespace pellwick::window_state {
namespace {

using shell::MonitorArea;
using shell::PhysicalPosition;
using shell::PhysicalRect;
using shell::PhysicalSize;

// A large monitor with a panel along its top, and a smaller one to its right whose top edge is
// lower; an openbox-like frame: 2 px borders and a 24 px title bar, 4 by 28 around the inner size.
const MonitorArea LARGE{{{0, 0}, {1920, 1080}}, {{0, 32}, {1920, 1048}}};
// With the 4 by 28 frame, the largest inner size that fits here is 1020x740; on the large
// monitor's work area it is 1916x1020.
const MonitorArea SMALL{{{1920, 200}, {1024, 768}}, {{1920, 200}, {1024, 768}}};
// The order matters: shown_on holds indices into this list, 0 for the large monitor and 1 for the
// small one.
const std::vector<MonitorArea> TWO{LARGE, SMALL};

PhysicalRect framed(PhysicalPosition at, PhysicalSize inner) {
    return {at, {inner.width + 4, inner.height + 28}};
}

// "fits" stands for no change at all, "1020x740" for a new size at the old place, and "1020x740 at
// 1920,200" for a new size and a new frame position.
std::string describe(const std::optional<Fit>& fit) {
    if (!fit)
        return "fits";
    std::string text =
        std::to_string(fit->inner_size.width) + "x" + std::to_string(fit->inner_size.height);
    if (fit->frame_position)
        text += " at " + std::to_string(fit->frame_position->x) + "," +
                std::to_string(fit->frame_position->y);
    return text;
}

// A window whose size fits is left where it is, even if it sticks out: the 804 px wide frame at x
// = 1300 reaches 2104, past the large monitor's right edge at 1920, and still "fits". Only a
// window that has to shrink is moved, and only as far as needed: 1600x700 at 1960,220 goes left to
// 1920 but keeps its top, since 220 + 728 = 948 lies above the area's bottom at 968.
TEST(FitToItsMonitor, AWindowIsFittedToTheWorkAreaOfTheMonitorItIsOn) {
    struct Row {
        std::vector<MonitorArea> monitors;
        PhysicalRect frame;
        PhysicalSize inner;
        const char* expected;
        const char* what;
    } rows[] = {
        {TWO,
         framed({100, 100}, {1280, 886}),
         {1280, 886},
         "fits",
         "a record of the large monitor"},
        {TWO,
         framed({2020, 300}, {1280, 886}),
         {1280, 886},
         "1020x740 at 1920,200",
         "the same record placed on the small monitor: shrunk and moved just inside"},
        {TWO,
         framed({1960, 220}, {1600, 700}),
         {1600, 700},
         "1020x700 at 1920,220",
         "too wide only: the height and the top stay"},
        {TWO,
         framed({1920, 200}, {1020, 740}),
         {1020, 740},
         "fits",
         "exactly the small monitor's work area, frame included"},
        {TWO,
         framed({1920, 200}, {1021, 740}),
         {1021, 740},
         "1020x740",
         "one pixel too wide: shrunk where it is"},
        {TWO,
         framed({1300, 100}, {800, 900}),
         {800, 900},
         "fits",
         "across both, mostly on the large one"},
        {TWO,
         framed({1800, 250}, {1100, 900}),
         {1100, 900},
         "1020x740 at 1920,200",
         "across both, mostly on the small one"},
        {TWO,
         framed({0, 0}, {1900, 1100}),
         {1900, 1100},
         "1900x1020 at 0,32",
         "under the large monitor's panel: below it"},
        {TWO,
         framed({5000, 300}, {1280, 886}),
         {1280, 886},
         "1020x740 at 1920,200",
         "off every monitor: the nearest one"},
        {{{{{0, 0}, {1024, 768}}, {{0, 0}, {0, 0}}}},
         framed({0, 0}, {1280, 886}),
         {1280, 886},
         "1020x740",
         "no work area known: the whole monitor"},
        {TWO,
         {{2000, 300}, {1280, 886}},
         {1280, 886},
         "1024x768 at 1920,200",
         "no frame around the inner size (undecorated)"},
        {TWO,
         {{2000, 300}, {100, 100}},
         {1280, 886},
         "1024x768 at 1920,200",
         "a frame smaller than its inner size counts as none"},
        {{{{{0, 0}, {2, 10}}, {{0, 0}, {2, 10}}}},
         framed({0, 0}, {500, 500}),
         {500, 500},
         "1x1",
         "a monitor smaller than the frame: the smallest window"},
        {{}, framed({0, 0}, {1280, 886}), {1280, 886}, "fits", "no monitor known: left as it is"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(describe(fit_to_its_monitor(row.monitors, row.frame, row.inner)), row.expected);
    }
}

// Where windows have no places, the compositor names the monitors it shows the window on.
TEST(FitToItsMonitor, AWindowWithoutAPlaceFitsTheSmallestMonitorItIsShownOn) {
    struct Row {
        // An index past the end of the monitor list, such as 7, is skipped.
        std::vector<size_t> shown_on;
        PhysicalSize inner;
        const char* expected;
        const char* what;
    } rows[] = {
        {{1}, {1280, 886}, "1020x740", "on the small monitor"},
        {{0, 1}, {1280, 886}, "1020x740", "pushed partly onto the large one"},
        {{0}, {1280, 886}, "fits", "on the large one"},
        {{0}, {1900, 1100}, "1900x1020", "too tall for the large one: never moved"},
        {{7}, {1280, 886}, "fits", "a monitor that is gone"},
        {{7, 1}, {1280, 886}, "1020x740", "one gone, one known"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The frame's place is unknown: only its size counts.
        const shell::Opened opened{framed({0, 0}, row.inner), row.inner, TWO, row.shown_on};
        // The frame at 0,0 lies wholly on the large monitor, where 1280x886 would fit, so the rows
        // naming both monitors show that the names outweigh the place. No row expects a position.
        EXPECT_EQ(describe(fit_to_its_monitor(opened)), row.expected);
    }
    // Without monitors named, the frame's place decides.
    EXPECT_EQ(describe(fit_to_its_monitor({framed({2020, 300}, {1280, 886}), {1280, 886}, TWO})),
              "1020x740 at 1920,200");
}

TEST(FitToItsMonitor, ExtremeRectanglesDoNotWrap) {
    // Position plus size exceeds 32 bits here, so edges need wider arithmetic. The frame is 15 px
    // larger than the inner size each way, which gives 1024 - 15 = 1009 by 768 - 15 = 753 on the
    // small monitor, the nearest.
    const PhysicalRect far{{0x7fffff00, 0x7fffff00}, {0xffffffff, 0xffffffff}};
    auto fit = fit_to_its_monitor(TWO, far, {0xfffffff0, 0xfffffff0});
    ASSERT_TRUE(fit);
    EXPECT_EQ(describe(fit), "1009x753 at 1920,200");
    // The smallest int32, written as a subtraction because 0x80000000 would be an unsigned
    // literal. Even the distance from here to 0 does not fit in an int32.
    const PhysicalRect before{{-0x7fffffff - 1, -0x7fffffff - 1}, {100, 100}};
    // Compares addresses: the result points into the list that was passed in, not to a copy.
    EXPECT_EQ(monitor_of(TWO, before), &TWO[0]);
}

} // namespace
} // namespace pellwick::window_state
