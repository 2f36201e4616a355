#include "shell/gtk/gtk_app.h"

#include "base/executable.h"
#include "shell/gtk/app_start.h"
#include "shell/gtk/launch_tokens.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/menu_factory.h"
#include "shell/gtk/proxy_resolver.h"
#include "shell/gtk/services.h"
#include "shell/gtk/web_window.h"
#include "shell/platform_backend.h"

#include <cstdio>
#include <gdk/gdkwayland.h>
#include <string>
#include <unistd.h>

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

GtkApp::GtkApp(shell::Builder builder, config::Config config)
    : AppBase(std::move(builder), std::move(config), std::make_unique<GtkMenuFactory>()),
      m_executable(base::executable_path()) {}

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
    (void)gtk::launch_tokens();
    return std::make_unique<gtk::GtkBackend>();
}

} // namespace pellwick::shell
