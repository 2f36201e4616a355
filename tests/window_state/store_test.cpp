#include "main/startup.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "window_state/store.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace pellwick::window_state {

// Failures show records as the file would.
void PrintTo(const WindowRecord& record, std::ostream* out) {
    *out << serialize_records({{"record", record}});
}

namespace {

namespace fs = std::filesystem;
using shell::Moved;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Resized;
using shell::RunEventKind;
using testing::FakeApp;
using testing::FakeBackend;
using testing::FakeWindow;
using Calls = std::vector<std::string>;

// What the store records for a fresh fake window that has no saved record: it is captured before
// it is first shown.
const WindowRecord FRESH{1280, 860, 0, 0, 0, 0, false, false, true, false};
// The store captures and shows; then the shell finds the window on screen.
const Calls CAPTURE_AND_SHOW = {"inner_size", "outer_position", "is_maximized",
                                "is_visible", "is_decorated",   "is_fullscreen",
                                "show",       "set_focus",      "is_visible"};
// What the shell does with a window that no hook showed.
const Calls SHOWN_BY_THE_SHELL = {"is_visible", "show", "set_focus"};

// Takes the first list by value, so the shared constants above can be extended for one expectation
// without being changed.
Calls then(Calls first, const Calls& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Each test runs the program against its own configuration directory.
class WindowStateStory : public ::testing::Test {
protected:
    // A start of the program up to the built shell (records loaded), without the main window.
    FakeApp& start() {
        // The backend lives only for this call, but the application it points to is handed to the
        // static list below, so the returned reference outlives it.
        FakeBackend backend;
        backend.config_base = m_base.path();
        auto built = build_application(backend);
        if (!built) {
            ADD_FAILURE() << built.error().message;
            // A failed build leaves no application to return a reference to, and a gtest failure
            // alone would let the function run on; the process stops instead.
            std::abort();
        }
        // Threads started by the program's setup hold the application for the process's life.
        static std::vector<std::unique_ptr<shell::RunnableApp>> apps;
        // Moving the owning pointer leaves the application at the same address, so references from
        // earlier starts stay valid when the vector grows. It also means that applications of
        // earlier rows and tests are still alive while later ones run.
        apps.push_back(std::move(*built));
        return *backend.app;
    }
    // A start that goes on to the program's own setup, which opens "main".
    FakeApp& start_program() {
        FakeApp& app = start();
        EXPECT_TRUE(app.fire(RunEventKind::Ready));
        return app;
    }
    // Restoring or capturing happens inside create_window, so the returned window already has its
    // record in the store and its first calls in the log.
    static FakeWindow& open(FakeApp& app, std::string label = "main") {
        shell::WindowSpec spec;
        spec.label = std::move(label);
        auto window = app.create_window(std::move(spec));
        if (!window) {
            ADD_FAILURE() << window.error().message;
            std::abort();
        }
        // The local pointer goes at the end of this function. The reference stays good because the
        // application keeps the window too.
        return static_cast<FakeWindow&>(**window);
    }
    static WindowStateStore& store(FakeApp& app) { return app.service<WindowStateStore>(); }

    // Built from the program's own configuration, so the tests look in the directory the program
    // uses, even if the bundle identifier changes.
    fs::path state_file() const {
        return m_base.path() / config::make_config().bundle_identifier / STATE_FILE_NAME;
    }
    void save_file(std::string_view text) const {
        // An output stream does not create missing directories, and before a first save the
        // program's directory may not exist yet.
        fs::create_directories(state_file().parent_path());
        std::ofstream(state_file(), std::ios::binary) << text;
    }
    void save_file(const WindowRecords& records) const { save_file(serialize_records(records)); }
    // A missing file reads as an empty string, so a comparison with expected text fails rather
    // than throws.
    std::string file_text() const {
        std::ifstream in(state_file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    // Belongs to the fixture, and gtest makes a new fixture for each test: starts within one test
    // share the directory and see each other's file, while starts in different tests do not.
    testing::TempDir m_base{"window-state"};
};

TEST_F(WindowStateStory, FirstStartShowsTheWindowAndQuitSavesItsState) {
    struct Row {
        std::optional<std::string> file; // nullopt: no file at all
        const char* what;
    } rows[] = {
        {std::nullopt, "no file"},
        // One bad record loses every record, and the file is replaced at exit.
        {"{\"other\": [1, 2, 3, 4, 5, 6, true, true, true, true], \"main\": {\"width\": 5}}",
         "a record missing members"},
        {"{\"main\": {}", "malformed JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears what the previous row's Exit saved. Removing a file that is not there is no
        // error, which the first row needs.
        fs::remove(state_file());
        if (row.file)
            save_file(*row.file);

        FakeApp& app = start_program();
        FakeWindow& main = app.fake_window("main");
        // Compared before any event is fired, because handling events queries the window again and
        // could lengthen the log.
        EXPECT_EQ(main.calls(), CAPTURE_AND_SHOW);
        EXPECT_TRUE(main.focused);

        main.fire(Moved{{140, 90}});
        main.fire(Resized{{2000, 1400}});
        ASSERT_TRUE(app.fire(RunEventKind::Exit));

        // The move from 0,0 to 140,90 puts 0,0 into the previous position. FRESH was captured
        // before the window was shown and has visible false; the true here comes from the window's
        // state at exit.
        const WindowRecords expected{
            {"main", {2000, 1400, 140, 90, 0, 0, false, true, true, false}}};
        EXPECT_EQ(file_text(), serialize_records(expected));
        EXPECT_EQ(file_text().back(), '}');
    }
}

TEST_F(WindowStateStory, ClosedWindowIsSavedHiddenAndTheNextStartStillShowsIt) {
    {
        FakeApp& app = start_program();
        FakeWindow& main = app.fake_window("main");
        EXPECT_TRUE(main.request_close()); // the program hides instead of closing
        EXPECT_FALSE(main.visible);
        ASSERT_TRUE(app.fire(RunEventKind::Exit));
    }
    auto saved = parse_records(file_text());
    ASSERT_TRUE(saved);
    WindowRecord hidden = FRESH;
    // A close request on a window still on screen records visible as true, since the capture comes
    // before the hiding. The false expected here therefore shows that Exit captures the window
    // again, after the program hid it.
    hidden.visible = false;
    EXPECT_EQ(*saved, (WindowRecords{{"main", hidden}}));

    // The store neither shows nor hides it; the window is created hidden, so the shell shows
    // and focuses it as any new window.
    FakeApp& app = start_program();
    FakeWindow& main = app.fake_window("main");
    // The saved record is not maximised, so there is no maximize call, and it is hidden, so the
    // store's part ends at set_fullscreen. None of the capture queries appear, because a usable
    // record was found.
    EXPECT_EQ(main.calls(),
              then({"set_decorations", "set_position", "set_inner_size", "set_fullscreen"},
                   SHOWN_BY_THE_SHELL));
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
}

// A corner is the record's x or x + width with its y or y + height, and a monitor's right edge is
// outside it. A window of 800x600 at -700,-500 ends at 100,100, which is on the 1920x1080 monitor;
// one at x 1920 starts just past the last pixel, 1919. In the wrapping row 2147483000 + 1000
// becomes -2147483296, 352 pixels into a monitor that starts at -2147483648.
TEST_F(WindowStateStory, PositionIsRestoredOnlyWhenACornerIsOnAMonitor) {
    const std::vector<shell::Monitor> primary{{{0, 0}, {1920, 1080}}};
    // The second monitor covers x from -2560 to -1 and y from -200 to 1239. A window 1000 wide at
    // -3000,100 has its right edge at -2000, so its top-right corner lands there although its left
    // edge is off screen.
    const std::vector<shell::Monitor> two{{{0, 0}, {1920, 1080}}, {{-2560, -200}, {2560, 1440}}};
    struct Row {
        WindowRecord record;
        std::vector<shell::Monitor> monitors;
        // For a maximised record this is the previous position, while the check for a monitor uses
        // x and y: with x and y at 10,10 the window goes to 300,200, and with 6000,6000 it is not
        // moved at all.
        std::optional<PhysicalPosition> moved_to; // nullopt: set_position not called
        const char* what;
    } rows[] = {
        {{800, 600, 100, 50, 0, 0, false, true, true, false},
         primary,
         PhysicalPosition{100, 50},
         "wholly on the monitor"},
        {{800, 600, 5000, 5000, 0, 0, false, true, true, false},
         primary,
         std::nullopt,
         "on no monitor (a removed display)"},
        {{800, 600, -700, -500, 0, 0, false, true, true, false},
         primary,
         PhysicalPosition{-700, -500},
         "only the bottom-right corner on the monitor"},
        {{800, 600, -800, -600, 0, 0, false, true, true, false},
         primary,
         PhysicalPosition{-800, -600},
         "the bottom-right corner on the monitor's first pixel"},
        {{800, 600, 1920, 100, 0, 0, false, true, true, false},
         primary,
         std::nullopt,
         "left edge exactly on the monitor's right edge"},
        {{1000, 700, -3000, 100, 0, 0, false, true, true, false},
         two,
         PhysicalPosition{-3000, 100},
         "top-right corner on a second monitor left of the first"},
        {{1000, 700, 10, 10, 300, 200, true, true, true, false},
         primary,
         PhysicalPosition{300, 200},
         "maximised: placed where it was before maximising"},
        {{1000, 700, 6000, 6000, 300, 200, true, true, true, false},
         primary,
         std::nullopt,
         "maximised on no monitor: its own rectangle decides, not the previous one"},
        {{1000, 700, 2147483000, 0, 0, 0, false, true, true, false},
         {{{-2147483647 - 1, 0}, {2000, 1080}}},
         PhysicalPosition{2147483000, 0},
         "the right edge wraps in 32 bits onto a monitor at the far left"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        save_file({{"main", row.record}});
        FakeApp& app = start();
        // Must come before open(), since the restore compares the record with the monitors while
        // the window is being created.
        app.monitor_list = row.monitors;
        FakeWindow& main = open(app);

        Calls calls = main.calls();
        bool moved = std::find(calls.begin(), calls.end(), "set_position") != calls.end();
        EXPECT_EQ(moved, row.moved_to.has_value());
        // A window that was not moved stays at the fake's starting place, 0,0. Size and the
        // maximised flag are checked in every row, as a record on no monitor loses only its
        // placing.
        EXPECT_EQ(main.position, row.moved_to.value_or(PhysicalPosition{0, 0}));
        EXPECT_EQ(main.size, (PhysicalSize{row.record.width, row.record.height}));
        EXPECT_EQ(main.maximized, row.record.maximized);
        // The restore does not rewrite the record: a place on a removed display stays recorded and
        // can be used again when the display returns.
        EXPECT_EQ(store(app).records().at("main"), row.record);
    }
}

TEST_F(WindowStateStory, RestoreRunsInOrderAndStopsAtTheFirstFailure) {
    const WindowRecord maximized{1000, 700, 0, 0, 300, 200, true, true, false, true};
    const WindowRecord plain{1000, 700, 40, 30, 0, 0, false, true, true, false};
    struct Row {
        std::optional<WindowRecord> saved;
        // The failing operation still appears in the call log, so each list ends the store's part
        // with the name of the step that failed.
        const char* failing; // a window operation that fails, or ""
        Calls calls;
        // A failed restore keeps the saved record whole, including the steps that were not
        // reached. A failed first capture instead leaves a default record, not the values read
        // before the failure.
        WindowRecord record; // held afterwards
        const char* what;
    } rows[] = {
        {maximized,
         "",
         {"set_decorations", "set_position", "set_inner_size", "maximize", "set_fullscreen", "show",
          "set_focus", "is_visible"},
         maximized,
         "every step of a maximised, undecorated, full-screen record"},
        {WindowRecord{}, "", CAPTURE_AND_SHOW, FRESH, "a default record counts as none"},
        {std::nullopt, "", CAPTURE_AND_SHOW, FRESH, "no record: the window's own state is taken"},
        // A restore that stops early leaves the showing to the shell.
        {plain, "set_decorations", then({"set_decorations"}, SHOWN_BY_THE_SHELL), plain,
         "decorations fail"},
        {plain, "set_position", then({"set_decorations", "set_position"}, SHOWN_BY_THE_SHELL),
         plain, "moving fails"},
        {plain, "set_inner_size",
         then({"set_decorations", "set_position", "set_inner_size"}, SHOWN_BY_THE_SHELL), plain,
         "sizing fails"},
        {maximized, "maximize",
         then({"set_decorations", "set_position", "set_inner_size", "maximize"},
              SHOWN_BY_THE_SHELL),
         maximized, "maximising fails"},
        {plain,
         "show",
         {"set_decorations", "set_position", "set_inner_size", "set_fullscreen", "show",
          "is_visible", "show"},
         plain,
         "showing fails: no focus, and the shell's own attempt fails too"},
        {std::nullopt, "is_visible",
         then({"inner_size", "outer_position", "is_maximized", "is_visible"}, SHOWN_BY_THE_SHELL),
         WindowRecord{},
         "a failed read leaves the default record; an unanswered visibility counts as hidden"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(state_file());
        if (row.saved)
            save_file({{"main", *row.saved}});
        FakeApp& app = start();
        std::string failing = row.failing;
        // The name is copied into the callback because the application, and the callback with it,
        // outlives this loop iteration. Setting the failure here makes it take effect before the
        // store touches the new window.
        app.on_window_made = [failing](FakeWindow& w) {
            if (!failing.empty())
                w.fail(failing);
        };
        FakeWindow& main = open(app);
        EXPECT_EQ(main.calls(), row.calls);
        EXPECT_EQ(store(app).records().at("main"), row.record);
    }
}

TEST_F(WindowStateStory, MovesAndResizesAreRecordedOnlyForANormalWindow) {
    struct Row {
        // Applied after the window is opened, so the first capture still yields FRESH and the row
        // tests the event alone. Even where the window is maximised, the expected record keeps
        // maximized false: these events change place or size, not flags.
        std::function<void(FakeWindow&)> state;
        shell::WindowEvent event;
        std::function<void(WindowRecord&)> change; // applied to FRESH
        const char* what;
    } rows[] = {
        {[](FakeWindow&) {}, Moved{{50, 60}},
         [](WindowRecord& r) { r.prev_x = 0, r.prev_y = 0, r.x = 50, r.y = 60; },
         "a move keeps the previous position"},
        {[](FakeWindow& w) { w.maximized = true; }, Moved{{50, 60}},
         [](WindowRecord& r) { r.x = 50, r.y = 60; }, "a maximised window's move is recorded"},
        {[](FakeWindow& w) { w.minimize(); }, Moved{{-32000, -32000}}, [](WindowRecord&) {},
         "a minimised window's move is not"},
        {[](FakeWindow& w) { w.fail("is_minimized"); }, Moved{{50, 60}},
         [](WindowRecord& r) { r.x = 50, r.y = 60; }, "an unanswered minimised query counts as no"},
        {[](FakeWindow&) {}, Resized{{900, 700}},
         [](WindowRecord& r) { r.width = 900, r.height = 700; }, "a resize"},
        {[](FakeWindow&) {}, Resized{{0, 0}}, [](WindowRecord& r) { r.width = 0, r.height = 0; },
         "a resize to nothing is recorded as it is"},
        {[](FakeWindow& w) { w.maximized = true; }, Resized{{1920, 1080}}, [](WindowRecord&) {},
         "a maximised window's resize is not"},
        {[](FakeWindow& w) { w.minimize(); }, Resized{{1, 1}}, [](WindowRecord&) {},
         "a minimised window's resize is not"},
        {[](FakeWindow& w) { w.maximized = true, w.decorated = false; }, Resized{{900, 700}},
         [](WindowRecord& r) { r.width = 900, r.height = 700; },
         "an undecorated window never counts as maximised"},
        {[](FakeWindow& w) { w.maximized = true, w.resizable = false; }, Resized{{900, 700}},
         [](WindowRecord& r) { r.width = 900, r.height = 700; },
         "nor does a window that cannot be resized"},
        {[](FakeWindow& w) { w.maximized = true, w.fail("is_maximized"); }, Resized{{900, 700}},
         [](WindowRecord& r) { r.width = 900, r.height = 700; },
         "an unanswered maximised query counts as no"},
    };
    FakeApp& app = start();
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new label for each row gives each window a record of its own in the one application,
        // so no row inherits changes from the one before.
        std::string label = "w" + std::to_string(n++);
        FakeWindow& window = open(app, label);
        row.state(window);
        window.fire(row.event);
        WindowRecord expected = FRESH;
        row.change(expected);
        EXPECT_EQ(store(app).records().at(label), expected);
    }
}

// The desktop showed the window on a monitor too small for the size it was given (its recorded
// place on a smaller second monitor, or where the pointer is): the window is fitted to that
// monitor's work area there, and what it then has is what the record keeps.
TEST_F(WindowStateStory, AWindowShownOnASmallerMonitorIsFittedToIt) {
    const shell::MonitorArea large{{{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}};
    const shell::MonitorArea small{{{1920, 0}, {1024, 768}}, {{1920, 0}, {1024, 768}}};
    struct Row {
        bool placeless;
        shell::PhysicalRect frame;
        std::vector<size_t> shown_on;
        Calls calls;
        PhysicalSize size;
        PhysicalPosition position;
        const char* what;
    } rows[] = {
        {false,
         {{2000, 100}, {1284, 914}},
         {},
         {"set_position", "set_inner_size"},
         {1020, 740},
         {1920, 0},
         "on the small monitor: fitted and moved inside it"},
        {true,
         {{0, 0}, {1296, 934}},
         {1, 0},
         {"set_inner_size"},
         {1008, 720},
         {0, 0},
         "where windows have no places, shown on both: fitted to the smaller, not moved"},
        {false,
         {{100, 100}, {1284, 914}},
         {},
         {},
         {1280, 886},
         {0, 0},
         "on the large one: as it is"},
    };
    FakeApp& app = start();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string label = "w" + std::to_string(n++);
        FakeWindow& window = open(app, label);
        window.placeless = row.placeless;
        window.size = {1280, 886};
        window.clear_calls();
        // As the backend reports what the window manager did.
        window.fire(shell::Opened{row.frame, {1280, 886}, {large, small}, row.shown_on});
        EXPECT_EQ(window.calls(), row.calls);
        EXPECT_EQ(window.size, row.size);
        EXPECT_EQ(window.position, row.position);
        window.fire(Resized{window.size});
        EXPECT_EQ(store(app).records().at(label).width, row.size.width);
    }
}

TEST_F(WindowStateStory, EventsDuringARestoreAreNotRecorded) {
    const WindowRecord saved{1000, 700, 10, 10, 300, 200, true, true, true, false};
    save_file({{"main", saved}});
    FakeApp& app = start();
    FakeWindow& main = open(app);
    ASSERT_EQ(store(app).records().at("main"), saved);

    // The window now reports its own moves and resizes at once, as some systems do, and a move
    // also arrives from another thread while the restore runs. (Were that thread to ignore the
    // guard, it would wait for the records lock the restore holds, and this test would hang.)
    main.echo_geometry = true;
    bool other_thread_fired = false;
    main.on_event([&](const shell::WindowEvent& event) {
        if (!std::holds_alternative<Moved>(event) || other_thread_fired)
            return;
        // Set before the thread starts, because the move fired there comes back to this same
        // handler. Without the flag it would start thread after thread.
        other_thread_fired = true;
        // Joined inside the handler, so the foreign move is delivered while the restoring thread
        // is still in the middle of its window call. The join also makes the plain bool
        // sufficient.
        std::thread([&] { main.fire(Moved{{-1, -1}}); }).join();
    });
    ASSERT_TRUE(store(app).restore_window(app, main));
    // Guards against an empty pass: had no move been echoed, the unchanged record would prove
    // nothing.
    EXPECT_TRUE(other_thread_fired);
    EXPECT_EQ(store(app).records().at("main"), saved);

    // Outside a restore the same events are recorded.
    main.maximized = false;
    ASSERT_TRUE(main.set_position({70, 80}));
    WindowRecord moved = saved;
    // The echoed move shifts the recorded 10,10 into the previous position, replacing 300,200. The
    // record's maximised flag stays true although the window's is now false, since a move does not
    // read it.
    moved.prev_x = 10, moved.prev_y = 10, moved.x = 70, moved.y = 80;
    EXPECT_EQ(store(app).records().at("main"), moved);
}

TEST(CaptureWindow, TakesWhatTheWindowReports) {
    // Differs from what the window reports in size, place, visible and decorated, so each expected
    // result shows which fields were taken. The previous position 5,5 survives in every row: a
    // capture does not shift it as a move event does.
    const WindowRecord before{100, 100, 1, 1, 5, 5, false, true, true, false};
    struct Row {
        std::function<void(FakeWindow&)> state;
        Aspects aspects;
        bool succeeds;
        // The rows also fix the order of reading. With is_visible failing, decorated is already
        // taken but the geometry is not; with outer_position failing, the new size 1280x860 is
        // kept beside the old place 1,1.
        WindowRecord after;
        const char* what;
    } rows[] = {
        {[](FakeWindow&) {},
         TRACKED_ASPECTS,
         true,
         {1280, 860, 40, 30, 5, 5, false, false, false, false},
         "a normal window: everything"},
        {[](FakeWindow& w) { w.fullscreen = true; },
         TRACKED_ASPECTS,
         true,
         {100, 100, 1, 1, 5, 5, false, false, false, true},
         "full screen: the screen's geometry is not the window's"},
        {[](FakeWindow& w) { w.maximized = true; },
         TRACKED_ASPECTS,
         true,
         {100, 100, 1, 1, 5, 5, true, false, false, false},
         "maximised: the geometry to come back to is kept"},
        {[](FakeWindow& w) { w.minimize(); },
         TRACKED_ASPECTS,
         true,
         {100, 100, 1, 1, 5, 5, false, false, false, false},
         "minimised: likewise"},
        {[](FakeWindow& w) {
             // One zero side is enough to refuse the whole size, so the height of 860 is not taken
             // either, while the place 40,30 still is.
             w.size = {0, 860};
         },
         TRACKED_ASPECTS,
         true,
         {100, 100, 40, 30, 5, 5, false, false, false, false},
         "a zero size replaces nothing"},
        {[](FakeWindow& w) { w.fail("is_visible"); },
         TRACKED_ASPECTS,
         false,
         {100, 100, 1, 1, 5, 5, false, true, false, false},
         "a failed read stops; what was read before stays"},
        {[](FakeWindow& w) { w.fail("is_minimized"); }, TRACKED_ASPECTS, false, before,
         "the first reads fail: nothing changes"},
        {[](FakeWindow& w) { w.fail("outer_position"); },
         TRACKED_ASPECTS,
         false,
         {1280, 860, 1, 1, 5, 5, false, false, false, false},
         "the last read fails"},
        {[](FakeWindow&) {},
         Aspects{Aspect::Size, Aspect::Visible},
         true,
         {1280, 860, 1, 1, 5, 5, false, false, true, false},
         "only the aspects asked for"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell::WindowSpec spec;
        spec.label = "main";
        FakeWindow window(spec);
        window.position = {40, 30};
        window.decorated = false;
        window.visible = false;
        // Runs after the common setup, so a row can override it.
        row.state(window);
        WindowRecord record = before;
        EXPECT_EQ(capture_window(window, record, row.aspects).has_value(), row.succeeds);
        EXPECT_EQ(record, row.after);
    }
}

TEST_F(WindowStateStory, CloseRequestCapturesAndLeavesTheCloseToOthers) {
    FakeApp& app = start();
    FakeWindow& main = open(app);
    main.position = {15, 25};
    // False means that nobody held the close back. Only start() was used, so the program's own
    // setup, which hides the main window instead, has not run.
    EXPECT_FALSE(main.request_close());
    WindowRecord expected = FRESH;
    expected.x = 15, expected.y = 25, expected.visible = true;
    EXPECT_EQ(store(app).records().at("main"), expected);

    // Full screen, the window has the screen's size and place, not its own: only the flag is
    // taken.
    main.position = {0, 0};
    main.size = {1920, 1080};
    main.fullscreen = true;
    EXPECT_FALSE(main.request_close());
    expected.fullscreen = true, expected.visible = false; // hidden by the first close
    EXPECT_EQ(store(app).records().at("main"), expected);
    // A resize event in full screen is ignored just as the capture ignores the geometry; otherwise
    // leaving full screen would come back to a window as large as the screen.
    main.fire(Resized{{1920, 1080}});
    EXPECT_EQ(store(app).records().at("main"), expected);
}

// A record keeps its logical size and place on a screen of another scale. The scale is written
// only when it is not 1, which is what a file from before the member is taken to have.
TEST_F(WindowStateStory, ARecordFromAnotherScaleKeepsItsLogicalSizeAndPlace) {
    struct Row {
        // Place, previous place and size are multiplied by screen / recorded, with a missing scale
        // taken as 1. Going from 1 to 2 turns 1000x700 at 140,90 into 2000x1400 at 280,180; going
        // from 2 to 1 halves them to 500x350 at 70,45 and drops the scale.
        std::optional<double> recorded;
        double screen;
        WindowRecord restored; // as the window gets it and the file then holds it
        const char* what;
    } rows[] = {
        {std::nullopt,
         2,
         {2000, 1400, 280, 180, 80, 60, false, true, true, false, 2.0},
         "a record at scale 1 on a scale-2 screen"},
        {2.0, 1, {500, 350, 70, 45, 20, 15, false, true, true, false}, "scale 2 on scale 1"},
        {2.0, 2, {1000, 700, 140, 90, 40, 30, false, true, true, false, 2.0}, "the same scale"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WindowRecord saved{1000, 700, 140, 90, 40, 30, false, true, true, false, row.recorded};
        save_file({{"main", saved}});
        FakeApp& app = start();
        // The scale has to be in place before the store restores, which is within open().
        app.on_window_made = [&](FakeWindow& w) { w.scale = row.screen; };
        FakeWindow& main = open(app);
        EXPECT_EQ(main.size, (PhysicalSize{row.restored.width, row.restored.height}));
        EXPECT_EQ(main.position, (PhysicalPosition{row.restored.x, row.restored.y}));
        ASSERT_TRUE(app.fire(RunEventKind::Exit));
        auto written = read_records_file(state_file());
        ASSERT_TRUE(written);
        EXPECT_EQ(written->at("main"), row.restored);
    }
}

// Where windows have no place (Wayland), the recorded place is neither set nor replaced, and
// everything else of the record works as anywhere.
TEST_F(WindowStateStory, APlacelessWindowLeavesTheRecordedPlaceAsItWas) {
    const WindowRecord saved{1000, 700, 140, 90, 40, 30, false, true, true, false};
    save_file({{"main", saved}});
    FakeApp& app = start();
    app.on_window_made = [](FakeWindow& w) { w.placeless = true; };
    FakeWindow& main = open(app);
    EXPECT_EQ(main.size, (PhysicalSize{1000, 700}));
    EXPECT_TRUE(main.visible);
    main.fire(Resized{{1100, 750}});
    ASSERT_TRUE(app.fire(RunEventKind::Exit));
    WindowRecord expected = saved;
    // The place 140,90 and the previous 40,30 must survive both the restore and the capture at
    // exit.
    expected.width = 1100, expected.height = 750;
    EXPECT_EQ(read_records_file(state_file()).value().at("main"), expected);
}

// A first start where windows have no place records none: the file says the place is unknown
// (readers of the ten members see only them), and a start where windows have places leaves the
// place to the system until the window's first real move, which is then the place before and
// after it. From then on the file is written as it always was.
TEST_F(WindowStateStory, AFirstStartWithoutPlacesRecordsNoPlace) {
    {
        FakeApp& app = start();
        app.on_window_made = [](FakeWindow& w) { w.placeless = true; };
        ASSERT_TRUE(app.fire(RunEventKind::Ready));
        ASSERT_TRUE(app.fire(RunEventKind::Exit));
    }
    WindowRecord placeless = FRESH;
    placeless.visible = true;
    placeless.place_unknown = true;
    EXPECT_EQ(read_records_file(state_file()).value().at("main"), placeless);
    auto written = nlohmann::json::parse(file_text())["main"];
    EXPECT_EQ(written.size(), 11u);
    EXPECT_EQ(written["place_unknown"], true);
    written.erase("place_unknown");
    WindowRecord ten = placeless;
    ten.place_unknown = false;
    EXPECT_EQ(written, nlohmann::json::parse(serialize_records({{"main", ten}}))["main"]);

    {
        FakeApp& app = start();
        // Where the window manager puts it.
        app.on_window_made = [](FakeWindow& w) { w.position = {300, 200}; };
        ASSERT_TRUE(app.fire(RunEventKind::Ready));
        FakeWindow& main = app.fake_window("main");
        const Calls calls = main.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_position"), 0);
        main.fire(Moved{{300, 200}});
        ASSERT_TRUE(app.fire(RunEventKind::Exit));
    }
    const WindowRecord placed{1280, 860, 300, 200, 300, 200, false, true, true, false};
    EXPECT_EQ(file_text(), serialize_records({{"main", placed}}));
}

// A window can outlive its application (a thread still holds it): its events then reach no
// store. The integration harness, which runs one application after another in a process, met
// this as a focus-out of the first program's window arriving in the second's event loop.
TEST_F(WindowStateStory, EventsOfAWindowThatOutlivesTheApplicationReachNothing) {
    // Built by hand and not through start(), whose static list would keep the application alive.
    // Ready is not fired either, so no setup thread holds it, and it ends with the inner block
    // while the pointer declared outside keeps the window.
    testing::TempDir base("window-state");
    std::shared_ptr<shell::Window> window;
    {
        FakeBackend backend;
        backend.config_base = base.path();
        auto built = build_application(backend);
        ASSERT_TRUE(built) << built.error().message;
        shell::WindowSpec spec;
        spec.label = "main";
        auto made = backend.app->create_window(std::move(spec));
        ASSERT_TRUE(made);
        window = *made;
    }
    auto& fake = static_cast<FakeWindow&>(*window);
    fake.fire(Moved{{5, 6}});
    fake.fire(Resized{{300, 200}});
    // The handlers must notice that the store is gone and do nothing, so the close is not held
    // back.
    EXPECT_FALSE(fake.request_close());
}

TEST_F(WindowStateStory, SaveKeepsRecordsOfOtherLabelsAndWritesNothingOnAFailedCapture) {
    const WindowRecord old_window{640, 480, 5, 5, 0, 0, false, false, true, false};
    save_file(
        {{"main", {1000, 700, 40, 30, 0, 0, false, true, true, false}}, {"retired", old_window}});
    {
        FakeApp& app = start();
        // Only "main" is opened. The label "retired" has no window in this run, yet its record has
        // to be written back unchanged.
        open(app).fire(Resized{{1100, 750}});
        ASSERT_TRUE(app.fire(RunEventKind::Exit));
        EXPECT_EQ(file_text(),
                  serialize_records({{"main", {1100, 750, 40, 30, 0, 0, false, true, true, false}},
                                     {"retired", old_window}}));
    }
    const std::string before = file_text();
    FakeApp& app = start();
    FakeWindow& main = open(app);
    // Makes the record in memory differ from the file, so that an unwanted write would show in the
    // comparison below.
    main.fire(Resized{{1, 1}});
    main.fail("is_fullscreen");
    // Called directly to see its result: one window that cannot be read fails the whole save
    // before the file is touched.
    EXPECT_FALSE(store(app).save_records(app));
    EXPECT_EQ(file_text(), before);
}

} // namespace
} // namespace pellwick::window_state
