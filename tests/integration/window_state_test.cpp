// The window-state file on a real desktop (openbox): what the window manager's moves, resizes,
// minimising and maximising leave in the file, and what the next start makes of it. The program
// ends the way a session does, by SIGTERM.
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

// After gtest: Xlib defines macros (None) that gtest uses as names.
#include <gdk/gdkx.h>

namespace pellwick::itest {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalSize;

// Runs a desktop tool; its standard output, or nullopt when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& arguments) {
    // The pointers borrow from `arguments`, which outlives the call because the spawn is
    // synchronous. The null environment below lets the tool inherit this process's one, DISPLAY
    // included.
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = -1;
    bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            &out, nullptr, &status, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    // A tool that could not be started and a tool that ended with an error both give nullopt, so
    // callers that poll simply try again.
    if (!ran || !g_spawn_check_wait_status(status, nullptr))
        return std::nullopt;
    return text;
}

std::string xid_of(Program& program) {
    // The id is read on the program's main thread and returned in decimal, the form that `wmctrl
    // -i` and xdotool take as an argument. The window must be realized, since its GdkWindow is
    // used without a check.
    unsigned long xid = 0;
    program.on_main([&] {
        xid = gdk_x11_window_get_xid(
            gtk_widget_get_window(GTK_WIDGET(program.window()->gtk_window())));
    });
    return std::to_string(xid);
}

// What the desktop shows: the window is mapped and is the window manager's active window.
bool on_screen_and_active(Program& program) {
    bool viewable = false;
    program.on_main([&] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(program.window()->gtk_window()));
        viewable = window && gdk_window_is_viewable(window);
    });
    auto active = run_tool({"xdotool", "getactivewindow"});
    // The order of the tests matters: `viewable` proves that the GdkWindow exists before xid_of()
    // uses it, and `active` is checked before it is read. stoul stops at the newline that ends the
    // tool's output.
    return viewable && active && std::stoul(*active) == std::stoul(xid_of(program));
}

PhysicalPosition position(Program& program) {
    // An unknown position becomes -1,-1, so that polling code can compare positions without
    // unwrapping an optional.
    return program.window()->outer_position().value_or(PhysicalPosition{-1, -1});
}

// The position once the window manager has stopped moving the window.
PhysicalPosition settled_position(Program& program) {
    return settled([&] { return position(program); }, 5);
}

void terminate_and_wait(Program& program) {
    // The program runs inside this test process, so the signal is sent to the process itself. The
    // test carries on afterwards and waits for the program to report that it has stopped.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !program.running(); }));
}

TEST(WindowState, AWindowClosedBeforeTheSessionEndedIsOnScreenAtTheNextStart) {
    start_window_manager();
    {
        // The inner block destroys the first program before the file is read and before the second
        // one is created.
        Program first;
        first.run([&] {
            ASSERT_TRUE(eventually([&] { return on_screen_and_active(first); }));
            ASSERT_TRUE(run_tool({"wmctrl", "-i", "-c", xid_of(first)})); // the close button
            // An unknown visibility counts as visible, so only a definite "hidden" ends the wait.
            ASSERT_TRUE(eventually([&] { return !first.window()->is_visible().value_or(true); }));
            terminate_and_wait(first);
        });
    }
    // The record says hidden, which makes the check below meaningful: the next start has to show
    // the window in spite of it.
    ASSERT_EQ(saved_main_record()["visible"], false);

    Program second;
    second.run([&] {
        EXPECT_TRUE(eventually([&] { return on_screen_and_active(second); }));
        EXPECT_TRUE(second.window()->is_focused().value_or(false));
    });
}

TEST(WindowState, MovesAndResizesAreRecordedAsTheyHappen) {
    start_window_manager();
    Program program;
    PhysicalPosition before, moved;
    program.run([&] {
        auto window = program.window();
        ASSERT_TRUE(eventually([&] { return on_screen_and_active(program); }));
        const std::string xid = xid_of(program);
        // This has to be the resting place, because it is compared with prev_x and prev_y at the
        // end.
        before = settled_position(program);

        // The argument is gravity, x, y, width, height, and -1 keeps a value as it is. This moves
        // the window to 300,200 without resizing it.
        ASSERT_TRUE(run_tool({"wmctrl", "-i", "-r", xid, "-e", "0,300,200,-1,-1"}));
        // The wait for a change comes first. Without it, settled_position() could take the old
        // place, where the window is still at rest, for the new one.
        ASSERT_TRUE(eventually([&] { return position(program) != before; }));
        moved = settled_position(program);
        ASSERT_TRUE(run_tool({"xdotool", "windowsize", xid, "1000", "700"}));
        ASSERT_TRUE(eventually([&] {
            return window->inner_size().value_or(PhysicalSize{}) == PhysicalSize{1000, 700};
        }));
        // The resize must leave the position alone, since the record is later compared with
        // `moved`.
        ASSERT_EQ(position(program), moved);

        // Minimised at the end, the window's geometry is not taken at exit: the file holds only
        // what the move and resize handlers recorded.
        ASSERT_TRUE(run_tool({"xdotool", "windowminimize", xid}));
        ASSERT_TRUE(eventually([&] { return window->is_minimized().value_or(false); }));
        terminate_and_wait(program);
    });
    auto record = saved_main_record();
    EXPECT_EQ(record["width"], 1000);
    EXPECT_EQ(record["height"], 700);
    EXPECT_EQ(record["x"], moved.x);
    EXPECT_EQ(record["y"], moved.y);
    EXPECT_EQ(record["prev_x"], before.x);
    EXPECT_EQ(record["prev_y"], before.y);
    EXPECT_EQ(record["maximized"], false);
}

TEST(WindowState, AWindowMaximisedAtTheEndUnmaximisesWhereItWasBefore) {
    start_window_manager();
    PhysicalPosition placed;
    {
        Program first;
        first.run([&] {
            auto window = first.window();
            ASSERT_TRUE(eventually([&] { return on_screen_and_active(first); }));
            const std::string xid = xid_of(first);
            const PhysicalPosition start = settled_position(first);
            ASSERT_TRUE(run_tool({"wmctrl", "-i", "-r", xid, "-e", "0,420,260,900,640"}));
            ASSERT_TRUE(eventually([&] { return position(first) != start; }));
            placed = settled_position(first);
            // Both directions are needed for a full maximise; one alone would only stretch the
            // window in height or in width.
            ASSERT_TRUE(
                run_tool({"wmctrl", "-i", "-r", xid, "-b", "add,maximized_vert,maximized_horz"}));
            ASSERT_TRUE(eventually([&] { return window->is_maximized().value_or(false); }));
            // The result is dropped on purpose. The call only waits until maximising has stopped
            // moving the window, before the program is told to end.
            settled_position(first);
            terminate_and_wait(first);
        });
    }
    // The first pass ends while still maximised, so the second pass finds a record written by a
    // start that never saw the window unmaximised. The place to return to must survive that as
    // well.
    for (const char* start : {"a start that ends maximised", "the start after it"}) {
        SCOPED_TRACE(start);
        // Read before `next` is created, so this is what the previous run left behind.
        auto record = saved_main_record();
        EXPECT_EQ(record["maximized"], true);
        EXPECT_EQ(record["prev_x"], placed.x);
        EXPECT_EQ(record["prev_y"], placed.y);

        Program next;
        next.run([&] {
            auto window = next.window();
            ASSERT_TRUE(eventually([&] { return on_screen_and_active(next); }));
            ASSERT_TRUE(eventually([&] { return window->is_maximized().value_or(false); }));
            settled_position(next);
            if (std::string_view(start) == "a start that ends maximised") {
                terminate_and_wait(next);
                return;
            }
            ASSERT_TRUE(run_tool({"wmctrl", "-i", "-r", xid_of(next), "-b",
                                  "remove,maximized_vert,maximized_horz"}));
            ASSERT_TRUE(eventually([&] { return !window->is_maximized().value_or(true); }));
            EXPECT_TRUE(eventually([&] { return position(next) == placed; }))
                << position(next).x << "," << position(next).y << " instead of " << placed.x << ","
                << placed.y;
        });
    }
}

void write_main_record(const std::string& members) {
    // The whole file is replaced. The temporary stream closes at the end of the next statement, so
    // the text is on disk before a program is started. Passing `"width": 700` gives `{"main":
    // {"width": 700}}`.
    std::filesystem::create_directories(state_file().parent_path());
    std::ofstream(state_file()) << R"({"main": {)" << members << "}}";
}

// Whether the window's frame, title bar included, lies inside its monitor's work area.
bool inside_work_area(Program& program) {
    // Stays false when there is no GdkWindow yet, so a missing window fails the check.
    bool inside = false;
    program.on_main([&] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(program.window()->gtk_window()));
        if (!window)
            return;
        GdkRectangle frame{}, area{};
        gdk_window_get_frame_extents(window, &frame);
        gdk_monitor_get_workarea(
            gdk_display_get_monitor_at_window(gdk_window_get_display(window), window), &area);
        // The far edges may touch: a frame at x 0 with width 1920 fits a work area of 1920, and
        // one pixel more does not.
        inside = frame.x >= area.x && frame.y >= area.y &&
                 frame.x + frame.width <= area.x + area.width &&
                 frame.y + frame.height <= area.y + area.height;
    });
    return inside;
}

// GDK_SCALE is read when GTK opens the display: each of these tests runs in a process of its own.
void use_scale(const char* scale) {
    // The final 1 overwrites an inherited value, so the test that asks for scale 1 really gets it.
    // Call this before the first Program is created.
    setenv("GDK_SCALE", scale, 1);
}

int monitor_scale(Program& program) {
    int scale = 0;
    program.on_main(
        [&] { scale = gtk_widget_get_scale_factor(GTK_WIDGET(program.window()->gtk_window())); });
    return scale;
}

// At scale 2 a 1920x1080 screen is 960x540 logical pixels: the first window must shrink to fit,
// and a record written at scale 1 keeps its logical size.
TEST(WindowState, AtScaleTwoTheFirstWindowFitsAndARecordOfScaleOneKeepsItsSize) {
    use_scale("2");
    start_window_manager();
    {
        Program first;
        first.run([&] {
            ASSERT_EQ(monitor_scale(first), 2);
            ASSERT_TRUE(eventually([&] { return on_screen_and_active(first); }));
            settled_position(first);
            EXPECT_TRUE(inside_work_area(first));
        });
    }
    EXPECT_EQ(saved_main_record()["scale"], 2);

    // This record has no "scale" member and is expected to count as scale 1. At scale 2 its
    // 700x400 becomes 1400x800 physical pixels, and its position 100,60 becomes 200,120.
    write_main_record(R"("width": 700, "height": 400, "x": 100, "y": 60, "prev_x": 0,
        "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
        "fullscreen": false)");
    Program second;
    second.run([&] {
        ASSERT_TRUE(eventually([&] { return on_screen_and_active(second); }));
        EXPECT_TRUE(eventually([&] {
            return second.window()->inner_size().value_or(PhysicalSize{}) ==
                   PhysicalSize{1400, 800};
        })) << second.window()->inner_size()->width
            << "x" << second.window()->inner_size()->height;
        EXPECT_EQ(position(second), (PhysicalPosition{200, 120}));
    });
}

TEST(WindowState, ARecordOfScaleTwoKeepsItsSizeAndOneBiggerThanTheScreenFits) {
    use_scale("1");
    start_window_manager();
    const std::string rest = R"("x": 100, "y": 60, "prev_x": 0, "prev_y": 0, "maximized": false,
        "visible": true, "decorated": true, "fullscreen": false)";
    {
        // The opposite conversion: written at scale 2 and opened at scale 1, 1600x1000 becomes
        // 800x500 and 100,60 becomes 50,30.
        write_main_record(R"("width": 1600, "height": 1000, "scale": 2, )" + rest);
        Program first;
        first.run([&] {
            ASSERT_TRUE(eventually([&] { return on_screen_and_active(first); }));
            EXPECT_TRUE(eventually([&] {
                return first.window()->inner_size().value_or(PhysicalSize{}) ==
                       PhysicalSize{800, 500};
            }));
            EXPECT_EQ(position(first), (PhysicalPosition{50, 30}));
        });
    }
    // Without a scale these are pixels of scale 1, more than the screen has in either direction.
    // Only the fit is checked, not an exact size.
    write_main_record(R"("width": 2560, "height": 1809, )" + rest);
    Program second;
    second.run([&] {
        ASSERT_TRUE(eventually([&] { return on_screen_and_active(second); }));
        settled_position(second);
        EXPECT_TRUE(inside_work_area(second));
    });
}

// The window's frame as the X server has it, and the work area of the monitor GDK finds it on,
// with that monitor's left edge.
struct OnMonitor {
    GdkRectangle frame{}, work_area{};
    int monitor_left = -1;
};
OnMonitor on_monitor(Program& program) {
    OnMonitor found;
    program.on_main([&] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(program.window()->gtk_window()));
        GdkMonitor* monitor =
            gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
        GdkRectangle bounds{};
        gdk_monitor_get_geometry(monitor, &bounds);
        gdk_monitor_get_workarea(monitor, &found.work_area);
        gdk_window_get_frame_extents(window, &found.frame);
        found.monitor_left = bounds.x;
    });
    return found;
}

std::string describe(const GdkRectangle& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) +
           "," + std::to_string(r.y);
}

// A record of the 1920x1080 monitor placed on the 1024x768 one to its right (the session ended
// with the window there, and it was larger then): the window opens there, inside that monitor's
// work area. Without a window manager the X server puts the window just where the program asks;
// openbox shrinks a window larger than its monitor by itself.
TEST(WindowState, ARecordPlacedOnASmallerSecondMonitorOpensThereInsideIt) {
    if (on_wayland() || !std::getenv("PELLWICK_ITEST_SECOND_MONITOR"))
        GTEST_SKIP() << "a second X11 monitor";
    for (const char* desktop : {"no window manager", "openbox"}) {
        SCOPED_TRACE(desktop);
        if (std::string_view(desktop) == "openbox")
            start_window_manager();
        write_main_record(R"("width": 1280, "height": 886, "x": 2020, "y": 300, "prev_x": 0,
            "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
            "fullscreen": false)");
        Program program;
        program.run([&] {
            ASSERT_TRUE(eventually([&] { return program.window()->is_visible().value_or(false); }));
            settled_position(program);
            settled([&] { return program.window()->inner_size().value_or(PhysicalSize{}); }, 5);
            const OnMonitor seen = on_monitor(program);
            EXPECT_EQ(seen.monitor_left, 1920);
            const GdkRectangle& frame = seen.frame;
            const GdkRectangle& area = seen.work_area;
            EXPECT_TRUE(frame.x >= area.x && frame.y >= area.y &&
                        frame.x + frame.width <= area.x + area.width &&
                        frame.y + frame.height <= area.y + area.height)
                << describe(frame) << " outside " << describe(area);
        });
        EXPECT_LE(saved_main_record()["width"], 1024);
        EXPECT_GE(saved_main_record()["x"], 1920);
    }
}

} // namespace
} // namespace pellwick::itest
