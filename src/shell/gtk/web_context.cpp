// The one web context: its data folders, sandbox, cookies, the embedded scheme, the web process's
// extension and its scripts, and the downloads it starts.
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/extension_copy.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/web_window.h"

#include <optional>
#include <string>

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

namespace {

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

} // namespace pellwick::gtk
