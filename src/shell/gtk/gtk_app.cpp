#include "shell/gtk/gtk_app.h"

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/desktop_entry.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/menu_factory.h"
#include "shell/gtk/open_requests.h"
#include "shell/gtk/proxy_resolver.h"
#include "shell/gtk/services.h"
#include "shell/gtk/web_window.h"
#include "shell/platform_backend.h"
#include "url/url.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk-a11y.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

extern char** environ;

// The program's GtkApplication. A second launch hands its request to the running instance over
// D-Bus with "platform data"; GLib 2.74 and GTK 3 put only DESKTOP_STARTUP_ID there (and only when
// GTK was started, which a handing-over launch skips), not XDG_ACTIVATION_TOKEN, the token that
// Wayland launchers give. Without the token a Wayland compositor does not raise the window.
struct PellwickApplication {
    GtkApplication parent;
};
struct PellwickApplicationClass {
    GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(PellwickApplication, pellwick_application, GTK_TYPE_APPLICATION)

namespace {

constexpr const char* ACTIVATION_TOKEN = "activation-token";
constexpr const char* STARTUP_ID = "desktop-startup-id";

// The launcher's tokens as this process was started with them, read on the first call. GDK
// removes DESKTOP_STARTUP_ID from the environment when the application object is made, and
// GLib 2.74's launchers give a Wayland token only there: the first call comes before anything of
// GTK runs (make_platform_backend, the program's first step).
struct LaunchTokens {
    std::string activation_token; // XDG_ACTIVATION_TOKEN
    std::string startup_id;       // DESKTOP_STARTUP_ID
};

const LaunchTokens& launch_tokens() {
    static const LaunchTokens tokens = [] {
        auto read = [](const char* variable) {
            const gchar* value = g_getenv(variable);
            return value && g_utf8_validate(value, -1, nullptr) ? std::string(value)
                                                                : std::string();
        };
        return LaunchTokens{read("XDG_ACTIVATION_TOKEN"), read("DESKTOP_STARTUP_ID")};
    }();
    return tokens;
}

void add_launch_tokens(GApplication*, GVariantBuilder* builder) {
    // GtkApplication's own version is skipped: it would add a second "desktop-startup-id".
    const LaunchTokens& tokens = launch_tokens();
    for (auto [value, key] : {std::pair{&tokens.activation_token, ACTIVATION_TOKEN},
                              std::pair{&tokens.startup_id, STARTUP_ID}}) {
        if (!value->empty())
            g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value->c_str()));
    }
}

// Before the request's signal: the token then serves the showing and focusing it leads to.
void use_launch_token(GApplication* application, GVariant* platform_data) {
    G_APPLICATION_CLASS(pellwick_application_parent_class)->before_emit(application, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display))
        return; // on X11 GTK takes "desktop-startup-id" itself
    const gchar* token = nullptr;
    if (!g_variant_lookup(platform_data, ACTIVATION_TOKEN, "&s", &token))
        g_variant_lookup(platform_data, STARTUP_ID, "&s", &token);
    // A request without a token must not use an older one.
    gdk_wayland_display_set_startup_notification_id(display, token);
}

} // namespace

static void pellwick_application_class_init(PellwickApplicationClass* type) {
    G_APPLICATION_CLASS(type)->add_platform_data = add_launch_tokens;
    G_APPLICATION_CLASS(type)->before_emit = use_launch_token;
}

static void pellwick_application_init(PellwickApplication*) {}

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

namespace {

std::filesystem::path resolve_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : path;
}

// The default icon of every window (the title bar, the task switcher, dialogs); the larger icons
// of the application folder, when there is one, serve the About dialog.
void set_window_icons(const config::Config& config, const std::filesystem::path& executable) {
    constexpr int size = config::WINDOW_ICON_SIZE;
    if (config.window_icon.size() == size_t(size) * size * 4) {
        auto bytes = g_bytes_new(config.window_icon.data(), config.window_icon.size());
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    std::error_code ec;
    auto icons = executable.parent_path() / "share" / "icons";
    if (std::filesystem::is_directory(icons, ec))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
}

const gchar* application_accessible_name(AtkObject*) noexcept {
    return g_get_application_name();
}

// Screen readers name the application by its root accessible, whose name GTK 3 takes from the
// program name, here the application id (kept for the window class): it gets the application's
// name instead.
void name_application_for_screen_readers() {
    if (AtkObject* root = atk_get_root(); root && GTK_IS_TOPLEVEL_ACCESSIBLE(root))
        ATK_OBJECT_GET_CLASS(root)->get_name = application_accessible_name;
}

// How long a launch waits for the session bus or the running instance: GLib's own calls would
// wait 25 s, and a second launch of a stuck instance then only ends in a timeout.
constexpr int LAUNCH_CALL_TIMEOUT_MS = 3000;

// Whether an instance of the application owns its name on the session bus.
bool instance_running(GDBusConnection* bus, const std::string& application_id) {
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, LAUNCH_CALL_TIMEOUT_MS, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// Whether the running instance's main loop answers: registering as its remote asks it for its
// actions first, and the request is handed over afterwards. The bus's own peer ping would be
// answered by a stuck instance too (GDBus answers it off the main loop).
bool instance_answers(GDBusConnection* bus, const std::string& application_id) {
    std::string path = "/";
    for (char c : application_id)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    GErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, application_id.c_str(), path.c_str(), "org.gtk.Actions", "DescribeAll", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, LAUNCH_CALL_TIMEOUT_MS, nullptr, error.out()));
    return reply || !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// Where the launch has a display, the user learns why nothing opened; the reason itself goes to
// standard error as every start failure's does.
void show_start_failure(const std::string& reason) {
    if (!gtk_init_check(nullptr, nullptr))
        return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "Pellwick could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Pellwick could not start");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

constexpr std::string_view EXTENSION_COPY_PREFIX = "web-extensions-";

// Copies left by processes that ended without removing theirs: no lock is held on them.
void remove_stale_extension_copies(const std::filesystem::path& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        if (!entry.path().filename().string().starts_with(EXTENSION_COPY_PREFIX))
            continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            std::filesystem::remove_all(entry.path(), ec);
        ::close(fd);
    }
}

// An update replaces the application folder while the program runs; a web process started after
// that (a new page, a crashed one restarted) would load the new version's extension, whose
// messages need not match this program's. So the web processes load a copy made before the first
// of them, in the user's runtime folder, locked while this process lives. The copy's path, and
// the lock through `lock`; nullopt (nothing left behind) when it cannot be made.
std::optional<std::filesystem::path> copy_extensions(const std::filesystem::path& source,
                                                     const std::string& application_id, int& lock) {
    std::error_code ec;
    auto parent = std::filesystem::path(g_get_user_runtime_dir()) / application_id;
    std::filesystem::create_directories(parent, ec);
    remove_stale_extension_copies(parent);
    std::string name = (parent / EXTENSION_COPY_PREFIX).string() + "XXXXXX";
    if (!::mkdtemp(name.data()))
        return std::nullopt;
    std::filesystem::path copy = name;
    int fd = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        bool copied = true;
        for (const auto& entry : std::filesystem::directory_iterator(source, ec))
            if (entry.is_regular_file(ec))
                copied = copied && std::filesystem::copy_file(entry.path(),
                                                              copy / entry.path().filename(), ec);
        if (copied && !ec) {
            lock = fd;
            return copy;
        }
    }
    if (fd >= 0)
        ::close(fd);
    std::filesystem::remove_all(copy, ec);
    return std::nullopt;
}

// WebKit's own memory-pressure monitor in this process reads /proc/meminfo, /proc/zoneinfo and the
// memory cgroup every one to five seconds for as long as the program runs, hidden or not: about a
// millisecond of CPU each time, more than everything else an idle program does. The memory
// pressure settings do not reach it; this variable does, read when the context is made. The web
// processes still watch their own footprint against their limit (below). Restored at once, so
// that what the program launches keeps the session's setting.
constexpr const char* MEMORY_MONITOR_OFF = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

// How often each web process measures its own footprint against its limit (WebKit's default: 30
// s). Each measurement took ~14 ms of the web process's CPU on a loaded machine, nearly all it
// used while hidden; the site's pages grow by well under a megabyte a minute, so two minutes is
// still far quicker than they can reach a limit of a third of the system's memory.
constexpr double FOOTPRINT_POLL_SECONDS = 120;

GObjectPtr<WebKitWebContext> new_web_context(WebKitWebsiteDataManager* manager) {
    const gchar* had = g_getenv(MEMORY_MONITOR_OFF);
    std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
    g_setenv(MEMORY_MONITOR_OFF, "1", TRUE);
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, FOOTPRINT_POLL_SECONDS);
    auto context = adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    if (saved)
        g_setenv(MEMORY_MONITOR_OFF, saved->c_str(), TRUE);
    else
        g_unsetenv(MEMORY_MONITOR_OFF);
    return context;
}

} // namespace

std::filesystem::path web_extensions_dir(const std::filesystem::path& executable,
                                         bool beside_only) {
    std::error_code ec;
    auto beside = executable.parent_path() / "web-extensions";
    std::filesystem::path build_tree = PELLWICK_BUILD_WEB_EXTENSIONS_DIR;
    if (beside_only || std::filesystem::is_directory(beside, ec) || build_tree.empty())
        return beside;
    return build_tree;
}

GtkApp::GtkApp(shell::Builder builder, config::Config config)
    : AppBase(std::move(builder), std::move(config), std::make_unique<GtkMenuFactory>()),
      m_executable(resolve_executable()) {}

Result<std::unique_ptr<GtkApp>> GtkApp::create(shell::Builder builder, config::Config config) {
    if (!g_application_id_is_valid(config.bundle_identifier.c_str()))
        return fail(shell::Error::config("not an application id: " + config.bundle_identifier));
    // Before GTK starts: the window class and the notification sender come from these.
    if (g_strcmp0(g_get_prgname(), config.bundle_identifier.c_str()) != 0)
        g_set_prgname(config.bundle_identifier.c_str());
    if (g_strcmp0(g_get_application_name(), config.product_name.c_str()) != 0)
        g_set_application_name(config.product_name.c_str()); // may be set once per process
    mark_main_thread();
    (void)launch_tokens(); // where the program's own start did not read them yet

    std::unique_ptr<GtkApp> app(new GtkApp(std::move(builder), std::move(config)));
    app->m_application = adopt(GTK_APPLICATION(g_object_new(
        pellwick_application_get_type(), "application-id", app->config().bundle_identifier.c_str(),
        "flags", G_APPLICATION_HANDLES_OPEN, nullptr)));
    if (!app->m_application)
        return fail(shell::Error::platform("cannot create the application"));
    GApplication* gapp = G_APPLICATION(app->m_application.get());
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), app.get());
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), app.get());
    g_signal_connect(gapp, "open", G_CALLBACK(on_open), app.get());
    // Without a display, GTK's start-up (run by the registration of the instance that is to show
    // the window) prints a warning and exits with status 1. So the display is opened first,
    // unless an instance already runs: a second launch only hands its request over.
    // Held until the application has registered, which then uses the same connection: the last
    // reference to the shared connection closes it, and connecting again costs milliseconds.
    GObjectPtr<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    const bool running = instance_running(bus.get(), app->config().bundle_identifier);
    if (running && !instance_answers(bus.get(), app->config().bundle_identifier)) {
        std::string reason = "Pellwick is already running but does not answer. Quit it, or end "
                             "it if it does not quit, and open Pellwick again.";
        show_start_failure(reason);
        return fail(shell::Error::platform(reason));
    }
    bool without_bridge = !running && !accessibility_bus_answers(bus.get());
    if (without_bridge) {
        // Without the bridge rather than without a window; screen readers miss this run.
        std::fputs("Pellwick: the accessibility bus does not answer; starting without it\n",
                   stderr);
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
    }
    bool started = running || gtk_init_check(nullptr, nullptr);
    // Read by GTK's start alone: what the program starts later keeps the desktop's setting.
    if (without_bridge)
        g_unsetenv("NO_AT_BRIDGE");
    if (!started) {
        const gchar* display = g_getenv("DISPLAY");
        return fail(shell::Error::platform(display && *display
                                               ? std::string("cannot open the display ") + display
                                               : std::string("no display to open a window on")));
    }
    GErrorSlot error;
    if (!g_application_register(gapp, nullptr, error.out()))
        return fail(shell::Error::platform("cannot register the application: " + error.message()));
    // The first launch's own token, for its first window: GTK 3 reads only DESKTOP_STARTUP_ID.
    const std::string& token = launch_tokens().activation_token;
    GdkDisplay* display = gdk_display_get_default();
    if (!token.empty() && !g_application_get_is_remote(gapp) && display &&
        GDK_IS_WAYLAND_DISPLAY(display))
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    if (auto status = app->initialize(); !status)
        return fail(status.error());
    return app;
}

GtkApp::~GtkApp() {
    release();
}

void GtkApp::release() {
    for (auto& weak : m_web_windows)
        if (auto window = weak.lock())
            window->close_for_good();
    for (guint id : m_signal_sources)
        g_source_remove(id);
    m_signal_sources.clear();
    if (m_application)
        g_signal_handlers_disconnect_by_data(m_application.get(), this);
    if (m_context)
        g_signal_handlers_disconnect_by_data(m_context.get(), this);
    if (m_extension_lock >= 0) {
        std::error_code ec;
        std::filesystem::remove_all(m_extension_copy, ec);
        ::close(m_extension_lock);
        m_extension_lock = -1;
    }
}

Result<WebKitWebContext*> GtkApp::web_context() {
    if (m_context)
        return m_context.get();
    std::string id = config().bundle_identifier;
    auto data_dir = std::filesystem::path(g_get_user_data_dir()) / id;
    auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / id;
    auto manager = adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
    auto context = new_web_context(manager.get());
    if (!context)
        return fail(shell::Error::platform("cannot create the web context"));
    // Remote content runs in a sandboxed web process, as in browsers built on WebKitGTK.
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    // Sign-in survives a restart, as it would in the system's own web view.
    auto cookies = (data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    register_asset_scheme(context.get(), config());
    // Before the first web process starts: it loads the extension from inside its sandbox.
    // A missing folder must not reach the sandbox (it would not start); without the extension
    // every navigation is decided as the top frame's and pages get no answer from the bridge.
    auto extensions = web_extensions_dir(m_executable);
    if (std::error_code ec; std::filesystem::is_directory(extensions, ec)) {
        if (auto copy = copy_extensions(extensions, config().bundle_identifier, m_extension_lock)) {
            m_extension_copy = *copy;
            extensions = *copy;
        }
        webkit_web_context_add_path_to_sandbox(context.get(), extensions.c_str(), TRUE);
        webkit_web_context_set_web_extensions_directory(context.get(), extensions.c_str());
        // The bridge world's scripts, which the extension runs (see bridge.h).
        webkit_web_context_set_web_extensions_initialization_user_data(
            context.get(),
            g_variant_new("(ss)", relay_script().c_str(), WebWindow::top_link_script().c_str()));
    }
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
    m_context = std::move(context);
    return m_context.get();
}

Result<std::shared_ptr<shell::Window>> GtkApp::create_window(shell::WindowSpec spec) {
    return call<Result<std::shared_ptr<shell::Window>>>(
        [this, &spec]() -> Result<std::shared_ptr<shell::Window>> {
            if (window(spec.label))
                return fail(shell::Error::invalid("a window labelled " + spec.label + " exists"));
            auto context = web_context();
            if (!context)
                return fail(context.error());
            auto created = WebWindow::create(*this, *context, std::move(spec));
            if (!created)
                return fail(created.error());
            std::shared_ptr<WebWindow> window = *created;
            m_web_windows.push_back(window);
            // The services' hooks run before anything is shown: the window-state store restores
            // the geometry and shows the window (or add_window does). The first content is
            // already loading.
            add_window(window);
            return std::shared_ptr<shell::Window>(window);
        });
}

std::shared_ptr<WebWindow> GtkApp::window_for(WebKitWebView* view) {
    for (auto& weak : m_web_windows)
        if (auto window = weak.lock(); window && window->web_view() == view)
            return window;
    return nullptr;
}

Result<std::filesystem::path> GtkApp::config_dir() {
    const gchar* base = g_get_user_config_dir();
    if (!base || !*base)
        return fail(shell::Error::not_found("no user configuration directory"));
    return std::filesystem::path(base) / config().bundle_identifier;
}

Result<std::vector<shell::Monitor>> GtkApp::monitors() {
    return call<Result<std::vector<shell::Monitor>>>([]() -> Result<std::vector<shell::Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return fail(shell::Error::platform("no display"));
        std::vector<shell::Monitor> out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            out.push_back({{int32_t(area.x * scale), int32_t(area.y * scale)},
                           {uint32_t(area.width * scale), uint32_t(area.height * scale)}});
        }
        return out;
    });
}

std::optional<std::string> GtkApp::app_name() {
    const gchar* name = g_get_application_name();
    if (!name)
        return std::nullopt;
    return std::string(name);
}

std::shared_ptr<const shell::ProxyResolver> GtkApp::proxy_resolver() {
    return std::make_shared<GioProxyResolver>();
}

void GtkApp::post_to_main(std::function<void()> task) {
    (void)post(std::move(task));
}

void GtkApp::exit(int code) {
    if (on_main_thread())
        exit_on_main(code);
    else
        (void)post([this, code] { exit_on_main(code); });
}

void GtkApp::exit_on_main(int code) {
    if (m_exiting)
        return;
    m_exiting = true;
    m_exit_code = code;
    (void)dispatch_run_event({shell::RunEventKind::ExitRequested});
    for (auto& weak : m_web_windows)
        if (auto window = weak.lock())
            window->report_pending_geometry(); // before the window state is saved
    run_exit_hooks();
    (void)dispatch_run_event({shell::RunEventKind::Exit});
    if (m_held) {
        g_application_release(G_APPLICATION(m_application.get()));
        m_held = false;
    }
    g_application_quit(G_APPLICATION(m_application.get()));
}

void GtkApp::restart(shell::Relauncher relauncher) {
    if (!on_main_thread()) {
        // The loop does the rest while it exits (run() relaunches); this thread waits for the end.
        (void)post([this, relauncher = std::move(relauncher)]() mutable {
            m_restarting = true;
            m_relaunch = std::move(relauncher);
            exit_on_main(0);
        });
        for (;;)
            pause();
    }
    // Inside a callback of the loop, which cannot be left from here: its exit is done in place.
    m_restarting = true;
    m_relaunch = std::move(relauncher);
    exit_on_main(0);
    close_main_queue();
    relaunch();
    std::fflush(nullptr);
    std::_Exit(0);
}

void GtkApp::relaunch() {
    // The new instance must become the primary one: give up the single-instance name first.
    if (GDBusConnection* bus =
            g_application_get_dbus_connection(G_APPLICATION(m_application.get()))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    // The executable of the installed folder, which an update replaced in place; its arguments
    // are this process's own, less the links of its schemes: a sign-in link carries a one-time
    // token, which the new instance would send to the site again.
    shell::Launch launch;
    launch.program = m_executable;
    launch.argv.push_back(m_executable.string());
    const auto& schemes = config().url_schemes;
    for (auto& argument : process_arguments()) {
        auto url = url::Url::parse(argument);
        if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end())
            launch.argv.push_back(argument);
    }
    // Without this launch's activation token the new window is not raised on its behalf.
    for (char** entry = environ; *entry; ++entry) {
        std::string_view variable(*entry);
        if (!variable.starts_with("DESKTOP_STARTUP_ID=") &&
            !variable.starts_with("XDG_ACTIVATION_TOKEN="))
            launch.environment.emplace_back(variable);
    }
    shell::Status started = {};
    if (m_relaunch) {
        started = m_relaunch(launch);
    } else if (auto spawned = shell::spawn_launch(launch); !spawned) {
        started = shell::fail(spawned.error());
    }
    if (started)
        return;
    // This process ends either way: the user learns why no new one came.
    const std::string& why = started.error().message;
    std::fprintf(stderr, "Pellwick could not restart: %s\n", why.c_str());
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "Couldn\u2019t restart Pellwick");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Pellwick could not be started again (%s). Open it again to use "
        "the new version.",
        why.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Couldn\u2019t restart Pellwick");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

int GtkApp::run(shell::RunEventHandler handler) {
    set_run_event_handler(std::move(handler));
    mark_main_thread();
    // The program reads no arguments of its own. URLs of its schemes are the desktop's open
    // requests: GApplication delivers them as "open", here or in the instance already running.
    std::vector<std::string> arguments{g_get_prgname()};
    for (auto& url : open_requests(process_arguments(), config().url_schemes))
        arguments.push_back(url);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(m_application.get()), int(arguments.size()), argv.data());
    close_main_queue();
    if (m_restarting)
        relaunch();
    // The process ends next, without destroying the application (its threads may use it).
    release();
    return m_exiting ? m_exit_code : status;
}

void GtkApp::ready_once() {
    if (m_ready)
        return;
    m_ready = true;
    if (auto status = dispatch_run_event({shell::RunEventKind::Ready}); !status) {
        std::fprintf(stderr, "Pellwick could not start: %s\n", status.error().message.c_str());
        std::abort();
    }
}

void GtkApp::deliver_urls(const std::vector<std::string>& urls) {
    for (shell::Service* service : services())
        if (auto* scheme = dynamic_cast<GtkUrlScheme*>(service))
            scheme->deliver(urls);
}

void GtkApp::on_startup(GApplication* application, gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    // Closing the window only hides it; the application stays until it is quit.
    g_application_hold(application);
    self->m_held = true;
    set_window_icons(self->config(), self->m_executable);
    name_application_for_screen_readers();
    register_desktop_entry(self->m_executable, self->config().bundle_identifier);
    // SIGHUP: the terminal the program was started from was closed.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        self->m_signal_sources.push_back(g_unix_signal_add(signal, on_terminate, self));
}

void GtkApp::on_activate(GApplication*, gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    try {
        if (!self->m_ready) {
            self->ready_once();
            return;
        }
        bool visible = false;
        for (auto& window : self->windows())
            if (auto v = window->is_visible(); v && *v)
                visible = true;
        (void)self->dispatch_run_event({shell::RunEventKind::Reopen, visible});
    } catch (...) {
    }
}

void GtkApp::on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    try {
        self->ready_once();
        std::vector<std::string> urls;
        for (gint i = 0; i < count; ++i) {
            GCharPtr uri(g_file_get_uri(files[i]));
            if (uri)
                urls.emplace_back(uri.get());
        }
        if (!urls.empty())
            self->deliver_urls(urls);
    } catch (...) {
    }
}

gboolean GtkApp::on_terminate(gpointer data) noexcept {
    // The system asks the application to end: the same exit as Quit.
    static_cast<GtkApp*>(data)->exit_on_main(0);
    return G_SOURCE_CONTINUE;
}

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                 gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    try {
        if (auto window = self->window_for(webkit_download_get_web_view(download)))
            window->handle_download(download);
        else
            webkit_download_cancel(download); // nothing of ours asked for it
    } catch (...) {
    }
}

std::unique_ptr<shell::Service> GtkBackend::make_service(shell::ServiceKind kind) {
    switch (kind) {
    case shell::ServiceKind::UrlOpener:
        return std::make_unique<GtkUrlOpener>();
    case shell::ServiceKind::UrlScheme:
        return std::make_unique<GtkUrlScheme>();
    case shell::ServiceKind::Notification:
        return std::make_unique<GtkNotifier>();
    case shell::ServiceKind::Dialog:
        return std::make_unique<GtkDialogs>();
    case shell::ServiceKind::WindowState:
    case shell::ServiceKind::Update:
        break;
    }
    return nullptr;
}

Result<std::unique_ptr<shell::RunnableApp>> GtkBackend::build(shell::Builder builder,
                                                              config::Config config) {
    auto app = GtkApp::create(std::move(builder), std::move(config));
    if (!app)
        return fail(app.error());
    return std::unique_ptr<shell::RunnableApp>(std::move(*app));
}

} // namespace pellwick::gtk

namespace pellwick::shell {

std::unique_ptr<Backend> make_platform_backend() {
    (void)launch_tokens();
    return std::make_unique<gtk::GtkBackend>();
}

} // namespace pellwick::shell
