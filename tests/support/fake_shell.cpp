/*
 * Stands in for a windowing system with plain fields and vectors: operations change or append to
 * them, and a test reads them back. FakeBackend builds a FakeApp, which makes the windows and
 * passes run events to the program. A FakeWindow operation first goes through record, which logs
 * its name and decides whether it fails, so a failing one changes no other state. Events run the
 * registered handlers on the calling thread, before the firing call returns. Dialogs may arrive
 * from other threads, so FakeDialogs shares one mutex and condition variable with its progress
 * handles.
 */
#include "support/fake_shell.h"

#include <cstdio>
#include <cstdlib>

namespace pellwick::testing {

// url is copied from the member spec, as the parameter s has been moved from by then. This needs
// spec to be declared before url in the class.
FakeWindow::FakeWindow(WindowSpec s) : spec(std::move(s)), url(spec.url) {}

// Logs the call even when it is going to fail, so calls() shows attempts as well as successes.
Status FakeWindow::record(std::string op) {
    std::lock_guard lock(m_mutex);
    // Looked up before op is moved into m_calls; the error message reads the name back from there
    // for the same reason.
    bool fails = failing.contains(op);
    m_calls.push_back(std::move(op));
    if (fails)
        return shell::fail(Error::platform(m_calls.back() + " failed"));
    return {};
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeWindow::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// A macro, so that its return leaves the calling operation. std::unexpected converts to Status and
// to any Result<T>, so setters and queries share it. The string given here is the name a test must
// pass to fail().
#define FAKE_TRY(op)                                                                               \
    if (auto s = record(op); !s)                                                                   \
        return std::unexpected(s.error());

Status FakeWindow::show() {
    FAKE_TRY("show");
    visible = true;
    return {};
}
Status FakeWindow::hide() {
    FAKE_TRY("hide");
    visible = false;
    // A hidden window loses the focus, and show does not give it back: that takes a set_focus.
    focused = false;
    return {};
}
Status FakeWindow::set_focus() {
    FAKE_TRY("set_focus");
    focused = true;
    return {};
}
Status FakeWindow::unminimize() {
    FAKE_TRY("unminimize");
    minimized = false;
    return {};
}
Status FakeWindow::maximize() {
    FAKE_TRY("maximize");
    maximized = true;
    return {};
}
Status FakeWindow::toggle_maximize() {
    FAKE_TRY("toggle_maximize");
    maximized = !maximized;
    return {};
}
Status FakeWindow::start_dragging() {
    FAKE_TRY("start_dragging");
    return {};
}
Status FakeWindow::set_fullscreen(bool value) {
    FAKE_TRY("set_fullscreen");
    fullscreen = value;
    return {};
}
Status FakeWindow::set_decorations(bool value) {
    FAKE_TRY("set_decorations");
    decorated = value;
    return {};
}
Status FakeWindow::set_position(PhysicalPosition p) {
    FAKE_TRY("set_position");
    // Checked after FAKE_TRY, so a refused placement still appears in calls().
    if (placeless)
        return shell::fail(Error::unsupported("no places"));
    position = p;
    // position is already stored and record has released its lock, so a handler run from here
    // reads the new place and may call window operations itself.
    if (echo_geometry)
        fire(Moved{p});
    return {};
}
Status FakeWindow::set_inner_size(PhysicalSize s) {
    FAKE_TRY("set_inner_size");
    size = s;
    if (echo_geometry)
        fire(Resized{s});
    return {};
}
// Queries are logged like commands, so a test comparing calls() with an exact list must count them
// too.
Result<bool> FakeWindow::is_focused() {
    FAKE_TRY("is_focused");
    return focused;
}
Result<bool> FakeWindow::is_maximized() {
    FAKE_TRY("is_maximized");
    return maximized;
}
Result<bool> FakeWindow::is_minimized() {
    FAKE_TRY("is_minimized");
    return minimized;
}
Result<bool> FakeWindow::is_visible() {
    FAKE_TRY("is_visible");
    return visible;
}
Result<bool> FakeWindow::is_decorated() {
    FAKE_TRY("is_decorated");
    return decorated;
}
Result<bool> FakeWindow::is_resizable() {
    FAKE_TRY("is_resizable");
    return resizable;
}
Result<bool> FakeWindow::is_fullscreen() {
    FAKE_TRY("is_fullscreen");
    return fullscreen;
}
Result<PhysicalSize> FakeWindow::inner_size() {
    FAKE_TRY("inner_size");
    return size;
}
Result<PhysicalPosition> FakeWindow::outer_position() {
    FAKE_TRY("outer_position");
    if (placeless)
        return shell::fail(Error::unsupported("no places"));
    return position;
}
Status FakeWindow::evaluate_script(std::string_view script) {
    FAKE_TRY("evaluate_script");
    scripts.emplace_back(script);
    return {};
}
Result<std::string> FakeWindow::current_url() {
    FAKE_TRY("current_url");
    return url;
}
// Moves url at once and fires no event. If "navigate" is set to fail, both navigations and url
// stay as they were.
Status FakeWindow::navigate(std::string_view target) {
    FAKE_TRY("navigate");
    navigations.emplace_back(target);
    url = target;
    return {};
}
Status FakeWindow::set_zoom(double factor) {
    FAKE_TRY("set_zoom");
    zoom = factor;
    return {};
}
Status FakeWindow::reload() {
    FAKE_TRY("reload");
    return {};
}
// Only logs the call: url and back keep their values, so a test that needs another page sets them
// itself.
Status FakeWindow::go_back() {
    FAKE_TRY("go_back");
    return {};
}
Status FakeWindow::go_forward() {
    FAKE_TRY("go_forward");
    return {};
}
// An empty optional is a successful answer, distinct from the error given when "back_url" is set
// to fail.
Result<std::optional<std::string>> FakeWindow::back_url() {
    FAKE_TRY("back_url");
    return back;
}
Status FakeWindow::stop_loading() {
    FAKE_TRY("stop_loading");
    loading = false;
    return {};
}
Result<bool> FakeWindow::is_loading() {
    FAKE_TRY("is_loading");
    return loading;
}
Status FakeWindow::set_badge_label(std::optional<std::string> label) {
    FAKE_TRY("set_badge_label");
    badge = std::move(label);
    return {};
}
Status FakeWindow::set_activity(std::optional<Activity> shown) {
    FAKE_TRY("set_activity");
    activity = std::move(shown);
    return {};
}
#undef FAKE_TRY

// Handlers add up and are called in the order they were registered.
void FakeWindow::on_event(WindowEventHandler handler) {
    m_handlers.push_back(std::move(handler));
}

// Moved and Resized update the fields before the handlers run, so a handler that queries the
// window agrees with the event. A handler must not call on_event from here, since growing
// m_handlers would invalidate the loop.
void FakeWindow::fire(const WindowEvent& event) {
    if (auto* moved = std::get_if<Moved>(&event))
        position = moved->position;
    if (auto* resized = std::get_if<Resized>(&event))
        size = resized->size;
    for (auto& h : m_handlers)
        h(event);
}

// Runs all handlers before reading the answer through prevented. An unprevented close clears
// visible directly, so no "hide" is logged and a failing "hide" does not stop it.
bool FakeWindow::request_close() {
    CloseRequested event;
    for (auto& h : m_handlers)
        h(event);
    if (!*event.prevented)
        visible = false;
    return *event.prevented;
}

// The address is kept before failing is looked at, so a test can see what was attempted; reveal
// and the notifier work the same way.
Status FakeOpener::open_url(std::string_view url) {
    opened.emplace_back(url);
    if (failing)
        return shell::fail(Error::platform("no handler"));
    return {};
}

Status FakeOpener::reveal(const std::filesystem::path& path) {
    revealed.push_back(path);
    if (failing)
        return shell::fail(Error::platform("no file manager"));
    return {};
}

Status FakeNotifier::notify(std::string_view title, std::string_view body) {
    // The empty function leaves the notification without an action of its own, so click(index)
    // falls back to the general handlers.
    return notify_with_action(title, body, {});
}

Status FakeNotifier::notify_with_action(std::string_view title, std::string_view body,
                                        std::function<void()> clicked) {
    posted.push_back({std::string(title), std::string(body), std::move(clicked)});
    if (failing)
        return shell::fail(Error::platform("no notification server"));
    return {};
}

// Answers before returning, on the caller's thread; the question is counted first, so then already
// sees it in the count.
void FakeNotifier::body_is_markup(std::function<void(std::optional<bool>)> then) {
    ++capability_questions;
    then(markup);
}

// Returns without an answer: answered is stored for the test to call with the user's choice.
Status FakeDialogs::show_message(MessageDialog dialog, std::function<void(bool)> answered) {
    // Notified under the lock: a waiter that wakes may end the test and destroy this.
    std::lock_guard lock(mutex);
    shown.push_back({std::move(dialog), std::move(answered)});
    changed.notify_all();
    return {};
}

// count is the total since construction, not the number of new dialogs: to wait for a second one,
// pass 2. Dialogs shown before the call count, as the predicate is tested before any waiting.
bool FakeDialogs::wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return shown.size() >= count; });
}

std::vector<FakeDialogs::Shown> FakeDialogs::snapshot() {
    std::lock_guard lock(mutex);
    return shown;
}

namespace {

// Reaches its entry by index because progress is a vector, whose elements move when it grows. It
// holds a plain reference, so the FakeDialogs must outlive the handle.
class FakeProgressHandle final : public ProgressHandle {
public:
    FakeProgressHandle(FakeDialogs& dialogs, size_t index) : m_dialogs(dialogs), m_index(index) {}
    void update(ProgressView view) override {
        std::lock_guard lock(m_dialogs.mutex);
        auto& shown = m_dialogs.progress[m_index];
        // Views that arrive after close are dropped, so updates holds just what an open dialog
        // would have displayed.
        if (!shown.closed)
            shown.updates.push_back(std::move(view));
        m_dialogs.changed.notify_all();
    }
    void close() override {
        std::lock_guard lock(m_dialogs.mutex);
        m_dialogs.progress[m_index].closed = true;
        m_dialogs.changed.notify_all();
    }

private:
    FakeDialogs& m_dialogs;
    size_t m_index;
};

} // namespace

Result<std::shared_ptr<ProgressHandle>> FakeDialogs::show_progress(ProgressDialog dialog,
                                                                   std::function<void()> cancel) {
    std::lock_guard lock(mutex);
    progress.push_back({std::move(dialog), std::move(cancel), {}, false});
    changed.notify_all();
    // The index is taken under the same lock as the push, so two threads cannot get the same
    // entry; the first dialog gets 0.
    return std::make_shared<FakeProgressHandle>(*this, progress.size() - 1);
}

std::vector<FakeDialogs::Progress> FakeDialogs::progress_snapshot() {
    std::lock_guard lock(mutex);
    return progress;
}

bool FakeDialogs::wait_for_progress(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return progress.size() >= count; });
}

void FakeUrlScheme::open(const std::vector<std::string>& urls) {
    for (auto& h : handlers)
        h(urls);
}

FakeApp::FakeApp(Builder builder, config::Config config, std::unique_ptr<MenuFactory> factory)
    : AppBase(std::move(builder), std::move(config), std::move(factory)) {}

// Refusals come before anything is stored, so created lists only the specs that became windows.
Result<std::shared_ptr<Window>> FakeApp::create_window(WindowSpec spec) {
    if (fail_create_window)
        return shell::fail(Error::platform("cannot create window"));
    if (window(spec.label))
        return shell::fail(Error::invalid("window exists: " + spec.label));
    // Copied here, before the next line moves spec into the window.
    created.push_back(spec);
    auto w = std::make_shared<FakeWindow>(std::move(spec));
    if (on_window_made)
        on_window_made(*w);
    add_window(w);
    return w;
}

// An empty config_base plays a system without such a directory. Otherwise the path is only put
// together; nothing is created on disk.
Result<std::filesystem::path> FakeApp::config_dir() {
    if (config_base.empty())
        return shell::fail(Error::not_found("no configuration directory"));
    return config_base / config().bundle_identifier;
}

Result<std::vector<Monitor>> FakeApp::monitors() {
    return monitor_list;
}

// There is no queue: the task has finished by the time this returns, on whichever thread called.
void FakeApp::post_to_main(std::function<void()> task) {
    task();
}

// Returns to the caller instead of ending the process. The hooks run before exit_code is set.
void FakeApp::exit(int code) {
    run_exit_hooks();
    exit_code = code;
}

void FakeApp::restart(Relauncher) {
    // The method is declared noreturn, so it has to end the process; the message tells which call
    // did.
    std::fputs("FakeApp::restart called\n", stderr);
    std::abort();
}

// Runs no event loop: it returns as soon as Ready is handled, with 1 if that failed. The handler
// is set first so that it is in place for Ready.
int FakeApp::run(RunEventHandler handler) {
    set_run_event_handler(std::move(handler));
    if (auto s = dispatch_run_event({RunEventKind::Ready}); !s)
        return 1;
    return 0;
}

// For Exit the hooks run after the dispatch and even if it failed; the status returned is the
// dispatch's.
Status FakeApp::fire(RunEventKind kind) {
    auto status = dispatch_run_event({kind});
    if (kind == RunEventKind::Exit)
        run_exit_hooks();
    return status;
}

// An unknown label aborts, since a reference cannot say "none". The cast relies on create_window
// making only FakeWindows, and the reference is good only while something else still holds the
// window.
FakeWindow& FakeApp::fake_window(std::string_view label) {
    auto w = window(label);
    if (!w) {
        std::fprintf(stderr, "no window %.*s\n", int(label.size()), label.data());
        std::abort();
    }
    return static_cast<FakeWindow&>(*w);
}

std::unique_ptr<Service> FakeBackend::make_service(ServiceKind kind) {
    // Noted before the switch, so kinds that get no service, and return null, are recorded too.
    made.push_back(kind);
    switch (kind) {
    case ServiceKind::UrlOpener:
        return std::make_unique<FakeOpener>();
    case ServiceKind::UrlScheme:
        return std::make_unique<FakeUrlScheme>();
    case ServiceKind::Notification:
        return std::make_unique<FakeNotifier>();
    case ServiceKind::Dialog:
        return std::make_unique<FakeDialogs>();
    default:
        return nullptr;
    }
}

Result<std::unique_ptr<RunnableApp>> FakeBackend::build(Builder builder, config::Config config) {
    // A factory set by the test is moved out, so it serves one build; the next gets the default
    // unless it is set again.
    auto factory = menu_factory ? std::move(menu_factory) : std::make_unique<MenuFactory>();
    auto fake =
        std::make_unique<FakeApp>(std::move(builder), std::move(config), std::move(factory));
    fake->config_base = config_base;
    if (auto s = fake->initialize(); !s)
        return shell::fail(s.error());
    // Taken before the move below empties fake. A failed initialize returns earlier and leaves app
    // as it was.
    app = fake.get();
    return std::unique_ptr<RunnableApp>(std::move(fake));
}

} // namespace pellwick::testing
