// A window of the GTK shell: a GtkApplicationWindow holding the drawn menu bar and a WebKitWebView.
// Every shell::Window method runs on the main thread (the caller waits when it is another thread).
// The class owns and wires its concerns; each has its own source file, named below.
#pragma once

#include "shell/gtk/gobject_ptr.h"
#include "shell/menu.h"
#include "shell/navigation_rules.h"
#include "shell/web_view.h"
#include "shell/window.h"

#include <chrono>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace pellwick::gtk {

class GtkApp;
class WebWindow;
class ShownOn; // web_window_geometry.cpp
struct ShownOnEnd {
    void operator()(ShownOn* watch) const;
};

// What a drawn menu item does when chosen.
struct MenuAction {
    WebWindow* window = nullptr;
    std::optional<std::string> command; // a command item's identifier
    shell::StandardRole role = shell::StandardRole::About;
};

class WebWindow final : public shell::Window {
public:
    // Main thread. Builds the widgets (hidden) and the web view; loads nothing yet.
    [[nodiscard]] static shell::Result<std::shared_ptr<WebWindow>>
    create(GtkApp& app, WebKitWebContext* context, shell::WindowSpec spec);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    std::string label() const override { return m_spec.label; }

    shell::Status show() override;
    shell::Status hide() override;
    shell::Status set_focus() override;
    shell::Status unminimize() override;
    shell::Status maximize() override;
    shell::Status toggle_maximize() override;
    shell::Status start_dragging() override;
    shell::Status set_fullscreen(bool fullscreen) override;
    shell::Status set_decorations(bool decorated) override;
    shell::Status set_position(shell::PhysicalPosition position) override;
    shell::Status set_inner_size(shell::PhysicalSize size) override;

    shell::Result<bool> is_focused() override;
    shell::Result<bool> is_maximized() override;
    shell::Result<bool> is_minimized() override;
    shell::Result<bool> is_visible() override;
    shell::Result<bool> is_decorated() override;
    shell::Result<bool> is_resizable() override;
    shell::Result<bool> is_fullscreen() override;
    shell::Result<shell::PhysicalSize> inner_size() override;
    shell::Result<shell::PhysicalPosition> outer_position() override;
    shell::Result<double> scale_factor() override;

    shell::Status evaluate_script(std::string_view script) override;
    shell::Result<std::string> current_url() override;
    shell::Status navigate(std::string_view url) override;
    shell::Status set_zoom(double factor) override;
    shell::Status set_badge_label(std::optional<std::string> label) override;
    // A small bar over the page's lower right corner (downloads.cpp).
    shell::Status set_activity(std::optional<shell::Activity> activity) override;

    void on_event(shell::WindowEventHandler handler) override;

    // Main thread: a download of this window's web view has started (downloads.cpp).
    void handle_download(WebKitDownload* download);

    // Main thread: reports a move or resize still waiting for the window manager to finish
    // (web_window_geometry.cpp).
    void report_pending_geometry();
    // Main thread, as the application goes away: destroys the window, which reports nothing
    // more. Its handlers belong to the application; a handle held elsewhere may outlive it.
    void close_for_good();

    ::GtkWindow* gtk_window() const { return GTK_WINDOW(m_window.get()); }
    WebKitWebView* web_view() const { return m_web_view; }

    // The bridge world's click watcher, which the web process extension runs in each top
    // document with its native `link(url)` (web_window_policy.cpp).
    static std::string top_link_script();

private:
    WebWindow(GtkApp& app, shell::WindowSpec spec);

    // The window itself (web_window.cpp): its widgets, operations and remaining signals.
    void build_widgets(WebKitWebContext* context);
    // Main thread: loads the first content named by the WindowSpec.
    void load_first_content();
    void fire(const shell::WindowEvent& event);
    bool button_held(guint button) const;
    // Signal handlers: small, noexcept, forwarding to the core.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
    static void on_destroy(GtkWidget*, gpointer self) noexcept;
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self) noexcept;

    // Geometry reporting (web_window_geometry.cpp).
    double scale() const;
    // Whether windows have places the program can read and set (X11: yes; Wayland: no).
    bool has_places() const;
    // A maximise or full screen was asked for: until it arrives, sizes are the new state's.
    void expect_state_change();
    bool changing_state() const;
    // Shrinks a logical inner size to the work area of the window's monitor.
    void fit_to_work_area(gint& width, gint& height);
    void restore_normal_size(GdkWindowState old_state, GdkWindowState new_state);
    shell::PhysicalSize current_size() const;
    shell::PhysicalPosition current_position() const;
    void report_geometry();
    // Where the window is now and the monitors with their work areas, physical pixels.
    shell::Opened opened_geometry() const;
    // Wayland: from its first show until its first settled geometry, which monitors the window
    // is on.
    void watch_shown_on();
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept;
    static gboolean on_geometry_settled(gpointer self) noexcept;
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) noexcept;

    // The menu bar (web_window_menu.cpp).
    void build_menu_bar(GtkWidget* box);
    void run_menu_action(const MenuAction& action);
    void show_about();
    static void on_menu_activate(GtkMenuItem*, gpointer action) noexcept;

    // The navigation policy's glue (web_window_policy.cpp).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                   gpointer self) noexcept;
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self) noexcept;
    // Main thread: whether a navigation action proceeds (see the frame handling in the source).
    bool decide_navigation(const std::string& uri);
    // A committed top document that the top-level policy refuses: back to the page before it.
    void leave_refused_document(const std::string& uri);

    // The bridge's messages (web_window_bridge.cpp): a BRIDGE_CALL, always replied to.
    void answer_page_call(WebKitUserMessage* message);

    // Downloads and the activity bar (downloads.cpp).
    // Adds the activity bar, hidden, to the overlay that holds the web view.
    void add_activity_bar(GtkOverlay* overlay);
    // As the application goes away: downloads under way are cancelled, report nothing more, and
    // leave no file of ours behind.
    void cancel_downloads();
    static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer) noexcept;
    static void on_download_data(WebKitDownload*, guint64 length, gpointer) noexcept;
    static void on_download_failed(WebKitDownload*, GError*, gpointer) noexcept;
    static void on_download_finished(WebKitDownload*, gpointer) noexcept;

    struct ButtonPress {
        guint button = 0;
        gint root_x = 0;
        gint root_y = 0;
        guint32 time = 0;
    };

    GtkApp& m_app;
    shell::WindowSpec m_spec;
    std::weak_ptr<WebWindow> m_self;
    bool m_destroyed = false;
    // Which frame each navigation is for, as far as the web process has told.
    shell::NavigationFrames m_frames;
    // The top document's address from its last commit the policy admitted.
    std::string m_top_uri;
    // What the application asked this window to load (navigate), until a document commits. The
    // old document's scripts run until then, and a navigation they start would cancel the load:
    // the start page moving on to the site, say, just as a sign-in link arrives.
    std::optional<std::string> m_app_load;
    GObjectPtr<GtkWidget> m_window;
    GObjectPtr<WebKitUserContentManager> m_content;
    GObjectPtr<GtkAccelGroup> m_accelerators;
    GObjectPtr<WebKitWebView> m_web_view_ref; // ours, so it outlives a destroyed window
    WebKitWebView* m_web_view = nullptr;
    std::vector<std::unique_ptr<MenuAction>> m_menu_actions;
    // Pointer buttons that give a command (the mouse's back and forward), from the menu model.
    std::vector<std::pair<guint, std::string>> m_button_commands;
    std::vector<shell::WindowEventHandler> m_handlers;
    std::vector<GObjectPtr<WebKitDownload>> m_downloads; // under way
    GtkWidget* m_activity = nullptr;                     // the bar, owned by the window
    GtkWidget* m_activity_label = nullptr;
    GtkWidget* m_activity_progress = nullptr;
    GdkWindowState m_state = GdkWindowState(0);
    std::optional<ButtonPress> m_last_press;
    std::optional<shell::PhysicalPosition> m_reported_position;
    std::optional<shell::PhysicalSize> m_reported_size;
    guint m_geometry_timer = 0; // a report waiting for the configure events to stop
    bool m_opened = false;      // its first settled geometry on the screen was told
    std::unique_ptr<ShownOn, ShownOnEnd> m_shown_on;
    gint64 m_state_change_until = 0; // monotonic time until which a state change is awaited
    // The logical inner size of the window when it is neither maximised nor full screen.
    std::optional<std::pair<gint, gint>> m_normal_size;
    std::pair<gint, gint> m_min_size{0, 0}; // logical
    // Where the window was when it was hidden: hidden windows report stale positions and some
    // window managers re-centre a window that is shown again.
    std::optional<std::pair<gint, gint>> m_hidden_position;

    // --- History and loads (web_window_loads.cpp): the web view's own reload, back, forward and
    // stop; the end of its web process; the bar over a load that lasts; Escape for the core.
public:
    shell::Status reload() override;
    shell::Status go_back() override;
    shell::Status go_forward() override;
    shell::Result<std::optional<std::string>> back_url() override;
    shell::Status stop_loading() override;
    shell::Result<bool> is_loading() override;

private:
    // Main thread, just before the first content loads: the web area's first colour, the probe
    // (WindowSpec::first_background, WindowSpec::probe), and the first commit's report.
    void prepare_first_content();
    static void on_first_commit(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    // Packs the web view into `box`, under the progress bar, and connects these signals.
    void add_web_area(GtkWidget* box);
    void stop_progress_timer();
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self) noexcept;
    static void on_loading_changed(GObject*, GParamSpec*, gpointer self) noexcept;
    static void on_progress_changed(GObject*, GParamSpec*, gpointer self) noexcept;
    static gboolean on_progress_due(gpointer self) noexcept;
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self) noexcept;
    GtkWidget* m_progress = nullptr;          // the window's widget tree owns it
    GObjectPtr<GtkCssProvider> m_first_style; // the window's colour until the first commit
    guint m_progress_timer = 0; // a load that has not yet lasted long enough to be shown
};

} // namespace pellwick::gtk
