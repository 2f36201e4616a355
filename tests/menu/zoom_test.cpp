/*
 * Checks the zoom arithmetic on its own and then its use on a window. next_zoom() turns a factor
 * and a change into the next factor; adjust_zoom() stores that result in a Zoom and passes it to
 * the window while holding the Zoom's mutex. The factor is stored before the window is asked, so a
 * refusal leaves the two apart until a later change is accepted.
 */
#include "menu/zoom.h"
#include "support/fake_shell.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace pellwick {
namespace {

using testing::FakeWindow;

const ZoomChange IN = ZoomChange::Step{ZOOM_STEP};
const ZoomChange OUT = ZoomChange::Step{-ZOOM_STEP};
const ZoomChange RESET = ZoomChange::Reset{};

TEST(NextZoom, StepsAddAsDoublesAndClampAtTheBounds) {
    struct Row {
        const char* what;
        double start;
        std::vector<ZoomChange> changes;
        std::vector<double> factors; // after each change, compared exactly
    } rows[] = {
        {"zoom in from 1.0: the tenth sum exceeds 2.0 and is clamped",
         1.0,
         std::vector<ZoomChange>(11, IN),
         {1.1, 1.2000000000000002, 1.3000000000000003, 1.4000000000000004, 1.5000000000000004,
          1.6000000000000005, 1.7000000000000006, 1.8000000000000007, 1.9000000000000008, 2.0,
          2.0}},
        {"zoom out from 1.0: the sixth step is clamped to 0.5",
         1.0,
         std::vector<ZoomChange>(7, OUT),
         {0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5000000000000001, 0.5, 0.5}},
        {"ten zoom-outs from 2.0 do not land on 1.0; a reset does",
         2.0,
         {OUT, OUT, OUT, OUT, OUT, OUT, OUT, OUT, OUT, OUT, RESET},
         {1.9, 1.7999999999999998, 1.6999999999999997, 1.5999999999999996, 1.4999999999999996,
          1.3999999999999995, 1.2999999999999994, 1.1999999999999993, 1.0999999999999992,
          0.9999999999999992, 1.0}},
        {"out then in from 1.0 is 1.0 again", 1.0, {OUT, IN}, {0.9, 1.0}},
        {"a reset from either bound", 0.5, {RESET, IN, RESET}, {1.0, 1.1, 1.0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        double factor = row.start;
        std::vector<double> seen;
        // Each result is the input of the next step, so rounding errors add up: 1.0 plus a step
        // gives 1.1, and another step gives 1.2000000000000002.
        for (const auto& change : row.changes)
            seen.push_back(factor = next_zoom(factor, change));
        EXPECT_EQ(seen, row.factors);
    }
}

TEST(AdjustZoom, StoresAndAppliesTheNewFactor) {
    FakeWindow window({});
    Zoom zoom;
    adjust_zoom(window, zoom, IN);
    EXPECT_EQ(zoom.factor, 1.1);
    EXPECT_EQ(window.zoom, 1.1);
    adjust_zoom(window, zoom, RESET);
    EXPECT_EQ(zoom.factor, 1.0);
    EXPECT_EQ(window.zoom, 1.0);
}

TEST(AdjustZoom, ARefusedZoomKeepsTheNewFactor) {
    FakeWindow window({});
    Zoom zoom;
    window.fail("set_zoom");
    adjust_zoom(window, zoom, OUT);
    adjust_zoom(window, zoom, OUT);
    // The stored factor went from 1.0 to 0.9 to 0.8 while the window stayed at 1.0, so the
    // accepted step below goes from 0.8 to 0.9.
    EXPECT_EQ(zoom.factor, 0.8);
    EXPECT_EQ(window.zoom, 1.0);
    // The next accepted change applies the stored factor's successor.
    window.failing.clear();
    adjust_zoom(window, zoom, IN);
    EXPECT_EQ(window.zoom, 0.9);
    // Refused calls are in the log too.
    EXPECT_EQ(window.calls(), (std::vector<std::string>{"set_zoom", "set_zoom", "set_zoom"}));
}

// Looks, from another thread, at the lock and the stored factor while the web view is asked.
class ObservingWindow : public FakeWindow {
public:
    explicit ObservingWindow(Zoom& zoom) : FakeWindow({}), m_zoom(zoom) {}
    shell::Status set_zoom(double factor) override {
        // A second thread is needed because try_lock() on a plain mutex is undefined for the
        // thread that already holds it. join() makes the result visible before it is used.
        std::thread([&] {
            lock_held = !m_zoom.mutex.try_lock();
            // Gives back a lock that was won; otherwise the mutex would stay locked by a finished
            // thread.
            if (!lock_held)
                m_zoom.mutex.unlock();
        }).join();
        stored = m_zoom.factor;
        return FakeWindow::set_zoom(factor);
    }
    bool lock_held = false;
    double stored = 0;

private:
    Zoom& m_zoom;
};

TEST(AdjustZoom, HoldsTheLockAcrossTheWebViewCall) {
    Zoom zoom;
    ObservingWindow window(zoom);
    adjust_zoom(window, zoom, IN);
    EXPECT_TRUE(window.lock_held);
    EXPECT_EQ(window.stored, 1.1);
    // Released afterwards.
    EXPECT_TRUE(zoom.mutex.try_lock());
    // A mutex must not be destroyed while it is locked.
    zoom.mutex.unlock();
}

} // namespace
} // namespace pellwick
