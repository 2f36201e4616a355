// An in-memory shell for unit tests of the core. It records every call and lets a test fire the
// events a real backend would report, so a test reads as a story:
//
//   FakeBackend backend;
//   auto app = build_app(backend);           // via the program's own start-up
//   app->run_ready();                        // setup_app runs
//   app->fake_window("main").request_close();
//   EXPECT_FALSE(app->fake_window("main").visible);
#pragma once

#include "shell/app_base.h"
#include "shell/dialogs.h"
#include "shell/notifier.h"
#include "shell/opener.h"
#include "shell/url_scheme.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellwick::testing {

using namespace pellwick::shell;

class FakeWindow : public Window {
public:
    explicit FakeWindow(WindowSpec spec);

    std::string label() const override { return spec.label; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status unminimize() override;
    Status maximize() override;
    Status toggle_maximize() override;
    Status start_dragging() override;
    Status set_fullscreen(bool value) override;
    Status set_decorations(bool value) override;
    Status set_position(PhysicalPosition p) override;
    Status set_inner_size(PhysicalSize s) override;
    Result<bool> is_focused() override;
    Result<bool> is_maximized() override;
    Result<bool> is_minimized() override;
    Result<bool> is_visible() override;
    Result<bool> is_decorated() override;
    Result<bool> is_resizable() override;
    Result<bool> is_fullscreen() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<double> scale_factor() override { return scale; } // not among calls()
    Status evaluate_script(std::string_view script) override;
    Result<std::string> current_url() override;
    Status navigate(std::string_view url) override;
    Status set_zoom(double factor) override;
    Status reload() override;
    Status go_back() override;
    Status go_forward() override;
    Result<std::optional<std::string>> back_url() override;
    Status stop_loading() override;
    Result<bool> is_loading() override;
    Status set_badge_label(std::optional<std::string> label) override;
    Status set_activity(std::optional<Activity> shown) override;
    void on_event(WindowEventHandler handler) override;

    // Test controls.
    void fire(const WindowEvent& event);
    // Fires CloseRequested; returns whether a handler kept the window.
    bool request_close();
    void minimize() { minimized = true; }
    // Makes the named operation ("show", "is_focused", ...) fail from now on.
    void fail(std::string op) { failing.insert(std::move(op)); }
    // Names of the calls made, in order ("show", "set_focus", "navigate", ...).
    std::vector<std::string> calls() const;
    // Forgets the calls made so far (e.g. those that put a new window on screen).
    void clear_calls();

    WindowSpec spec;
    bool visible = false; // created hidden, as the GTK backend creates its windows
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    PhysicalSize size{1280, 860};
    PhysicalPosition position{0, 0};
    double scale = 1.0;
    // As on Wayland: the window's place can be neither read nor set.
    bool placeless = false;
    std::string url;
    double zoom = 1.0;
    bool loading = false;            // stop_loading ends it
    std::optional<std::string> back; // the history entry before the current one
    std::optional<std::string> badge;
    std::optional<Activity> activity;
    std::vector<std::string> scripts;
    std::vector<std::string> navigations;
    std::set<std::string> failing;
    // When set, set_position and set_inner_size report Moved and Resized synchronously, from
    // inside the call, as some windowing systems do.
    bool echo_geometry = false;

private:
    Status record(std::string op);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<WindowEventHandler> m_handlers;
};

class FakeOpener : public UrlOpener {
public:
    Status initialize(App&, const config::Config&) override { return {}; }
    Status open_url(std::string_view url) override;
    Status reveal(const std::filesystem::path& path) override;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
    bool failing = false;
};

class FakeNotifier : public Notifier {
public:
    Status initialize(App&, const config::Config&) override { return {}; }
    Status notify(std::string_view title, std::string_view body) override;
    Status notify_with_action(std::string_view title, std::string_view body,
                              std::function<void()> clicked) override;
    void body_is_markup(std::function<void(std::optional<bool>)> then) override;
    void on_clicked(std::function<void()> handler) override {
        clicked_handlers.push_back(std::move(handler));
    }
    // The user clicks a posted notification.
    void click() {
        for (auto& handler : clicked_handlers)
            handler();
    }
    // The user clicks the posted notification `index`: its own action, else the handlers.
    void click(size_t index) {
        if (posted.at(index).clicked)
            posted[index].clicked();
        else
            click();
    }
    std::vector<std::function<void()>> clicked_handlers;
    struct Posted {
        std::string title, body;
        std::function<void()> clicked; // its own click action
    };
    std::vector<Posted> posted;
    bool failing = false;
    // What the server announces; nullopt: the question fails.
    std::optional<bool> markup = false;
    int capability_questions = 0;
};

class FakeDialogs : public Dialogs {
public:
    Status initialize(App&, const config::Config&) override { return {}; }
    Status show_message(MessageDialog dialog, std::function<void(bool)> answered) override;
    struct Shown {
        MessageDialog dialog;
        std::function<void(bool)> answered;
    };
    // Dialogs may come from any thread: read `shown` after wait_for, or under `mutex`.
    std::vector<Shown> shown;
    // Until at least `count` dialogs were shown; false on timeout.
    bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::vector<Shown> snapshot();

    // A progress dialog as shown, every view it was given after the first, and whether it was
    // closed; `cancel` is what the user's Cancel would call.
    struct Progress {
        ProgressDialog dialog;
        std::function<void()> cancel;
        std::vector<ProgressView> updates;
        bool closed = false;
    };
    Result<std::shared_ptr<ProgressHandle>> show_progress(ProgressDialog dialog,
                                                          std::function<void()> cancel) override;
    std::vector<Progress> progress_snapshot();
    // Until at least `count` progress dialogs were shown; false on timeout.
    bool wait_for_progress(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::vector<Progress> progress;

    std::mutex mutex;
    std::condition_variable changed;
};

class FakeUrlScheme : public UrlSchemeService {
public:
    Status initialize(App&, const config::Config&) override { return {}; }
    void on_open_urls(OpenUrlsHandler handler) override { handlers.push_back(std::move(handler)); }
    void open(const std::vector<std::string>& urls);
    std::vector<OpenUrlsHandler> handlers;
};

class FakeApp : public AppBase {
public:
    FakeApp(Builder builder, config::Config config, std::unique_ptr<MenuFactory> factory);

    Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
    Result<std::filesystem::path> config_dir() override;
    Result<std::vector<Monitor>> monitors() override;
    std::optional<std::string> app_name() override { return name; }
    void post_to_main(std::function<void()> task) override;
    void exit(int code) override;
    [[noreturn]] void restart(Relauncher relaunch = {}) override;
    int run(RunEventHandler handler) override;

    using AppBase::initialize;
    // Fires a run event (Ready runs the setup step).
    Status fire(RunEventKind kind);
    FakeWindow& fake_window(std::string_view label);

    std::optional<std::string> name = "Pellwick";
    std::filesystem::path config_base; // stands for the user configuration directory
    std::vector<Monitor> monitor_list{{{0, 0}, {1920, 1080}}};
    bool fail_create_window = false;
    // Runs on each new window before the services' window hooks (e.g. to make operations fail).
    std::function<void(FakeWindow&)> on_window_made;
    std::optional<int> exit_code;
    std::vector<WindowSpec> created;
};

// Hands out fake platform services and records the order in which they were made; `reject`
// makes the service of that kind refuse its configuration.
class FakeBackend : public Backend {
public:
    std::unique_ptr<Service> make_service(ServiceKind kind) override;
    Result<std::unique_ptr<RunnableApp>> build(Builder builder, config::Config config) override;

    std::unique_ptr<MenuFactory> menu_factory; // default MenuFactory when null
    std::filesystem::path config_base;         // handed to each app before its services start
    std::vector<ServiceKind> made;
    FakeApp* app = nullptr; // the last built app, owned by the caller
};

} // namespace pellwick::testing
