// A window of the shell with its web view. Every method may be called from any thread: the backend
// carries it out on the main thread, in the order of the calls, and a query waits for its answer
// (answered at once when the caller already is the main thread). A failed operation returns an
// Error; fire-and-forget callers drop it.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellwick::shell {

// Physical (device) pixels, as the windowing layer reports them.
struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
};
struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const PhysicalRect&) const = default;
};
// A monitor with its work area: the part of it that windows may take (panels and docks left out).
struct MonitorArea {
    PhysicalRect bounds;
    PhysicalRect work_area;
};

// What the windowing system reports about a window.
struct CloseRequested {
    // Set by a handler to keep the window; the backend then does not close it.
    std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
    void prevent_close() const { *prevented = true; }
};
struct Moved {
    PhysicalPosition position;
};
struct Resized {
    PhysicalSize size;
};
// The window is on the screen for the first time, where the desktop put it.
struct Opened {
    // The outer frame, title bar included. Where windows have no place the program can read
    // (Wayland), only its size is known, and `shown_on` names the monitors the compositor shows
    // the window on (indices into `monitors`).
    PhysicalRect frame;
    PhysicalSize inner_size;
    std::vector<MonitorArea> monitors;
    std::vector<size_t> shown_on = {};
};
struct FocusChanged {
    bool focused = false;
};
// The web view finished loading a page in its main frame.
struct PageLoaded {
    std::string url;
};
// The web view committed its first document (once per window): from now on it shows a page.
struct FirstCommit {
    std::string url;
};
// The window's probe (WindowSpec::probe) ended: the site answered with any status, or it did not
// (no connection, no answer in time).
struct ProbeFinished {
    bool answered = false;
};
// How the web process that ran the page ended.
enum class ProcessEnd {
    Crashed,        // an unexpected end: a fault, or killed from outside
    OutOfMemory,    // ended by the engine for exceeding its memory limit
    EndedByProgram, // the program asked for it
};
// The page's web process ended: the view keeps its last frame, and no page script runs, until a
// new load (navigate, reload, go_back, go_forward) starts another process.
struct PageProcessEnded {
    ProcessEnd reason = ProcessEnd::Crashed;
    std::string url; // the page it ran
};
// The user pressed Escape (no modifier) in the window. A handler that acts on it consumes it;
// otherwise it reaches the page.
struct EscapePressed {
    std::shared_ptr<bool> consumed = std::make_shared<bool>(false);
    void consume() const { *consumed = true; }
};
using WindowEvent = std::variant<CloseRequested, Moved, Resized, Opened, FocusChanged, PageLoaded,
                                 PageProcessEnded, EscapePressed, ProbeFinished, FirstCommit>;

// Work of the program under way that the window shows (a download): a line of text and, when the
// share done is known, a bar.
struct Activity {
    std::string label;
    std::optional<double> fraction = std::nullopt; // 0 to 1
    bool operator==(const Activity&) const = default;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    // Window management.
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Status maximize() = 0;
    virtual Status toggle_maximize() = 0;
    virtual Status start_dragging() = 0;
    virtual Status set_fullscreen(bool fullscreen) = 0;
    virtual Status set_decorations(bool decorated) = 0;
    // Where the platform gives windows no place of their own choosing (Wayland), the position
    // calls fail with Error::Kind::Unsupported.
    virtual Status set_position(PhysicalPosition position) = 0; // outer frame
    virtual Status set_inner_size(PhysicalSize size) = 0;

    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    // Physical pixels per logical pixel where the window is (or would open).
    virtual Result<double> scale_factor() { return 1.0; }

    // The web view.
    virtual Status evaluate_script(std::string_view script) = 0; // result not awaited
    virtual Result<std::string> current_url() = 0;
    virtual Status navigate(std::string_view url) = 0; // load in the main frame
    virtual Status set_zoom(double factor) = 0;
    // The web view's own history and loads: they work on any page, one whose process ended and an
    // engine's error page included, where a page script cannot run.
    virtual Status reload() = 0;
    virtual Status go_back() = 0;    // nothing when there is no earlier entry
    virtual Status go_forward() = 0; // nothing when there is no later entry
    // The address of the history entry before the current one; nullopt when there is none.
    virtual Result<std::optional<std::string>> back_url() = 0;
    virtual Status stop_loading() = 0;
    // Whether a load of the main frame (its document or the resources it waits for) is under way.
    virtual Result<bool> is_loading() = 0;

    // The application's launcher badge, set through this window; nullopt clears it.
    virtual Status set_badge_label(std::optional<std::string> label) = 0;
    // Shows the activity in the window, replacing the one shown; nullopt shows none.
    virtual Status set_activity(std::optional<Activity> activity) = 0;

    // Handlers are called on the main thread, in the order they were added.
    virtual void on_event(WindowEventHandler handler) = 0;
};

} // namespace pellwick::shell
