// The GTK 3 + WebKitGTK application: a GtkApplication (application id = bundle identifier) whose
// main loop is the shell's event loop, one shared web context with the embedded-asset scheme, and
// the platform services.
#pragma once

#include "shell/app_base.h"
#include "shell/gtk/gobject_ptr.h"

#include <filesystem>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace pellwick::gtk {

class WebWindow;

// Where the web process's extension is: beside the program when installed (always, with
// `beside_only`), else the build's.
[[nodiscard]] std::filesystem::path web_extensions_dir(const std::filesystem::path& executable,
                                                       bool beside_only = false);

class GtkApp final : public shell::AppBase {
public:
    // Main thread. Sets the application identity, creates the GtkApplication and registers it,
    // then initialises the services and builds the menu bar.
    [[nodiscard]] static shell::Result<std::unique_ptr<GtkApp>> create(shell::Builder builder,
                                                                       config::Config config);
    ~GtkApp() override;
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;

    shell::Result<std::shared_ptr<shell::Window>> create_window(shell::WindowSpec spec) override;
    shell::Result<std::filesystem::path> config_dir() override;
    shell::Result<std::vector<shell::Monitor>> monitors() override;
    std::optional<std::string> app_name() override;
    std::shared_ptr<const shell::ProxyResolver> proxy_resolver() override;
    void post_to_main(std::function<void()> task) override;
    void exit(int code) override;
    [[noreturn]] void restart(shell::Relauncher relauncher = {}) override;
    int run(shell::RunEventHandler handler) override;

    GtkApplication* application() const { return m_application.get(); }
    // The window whose web view is `view`, or null.
    [[nodiscard]] std::shared_ptr<WebWindow> window_for(WebKitWebView* view);

private:
    GtkApp(shell::Builder builder, config::Config config);

    // The one web context; the sandbox is switched on before the first web view exists.
    shell::Result<WebKitWebContext*> web_context();
    void ready_once();
    void deliver_urls(const std::vector<std::string>& urls);
    // Main thread: exit hooks, then the loop ends.
    void exit_on_main(int code);
    // Main thread, after the exit: releases the bus name and starts the program again.
    void relaunch();
    // Main thread, once the loop has ended: destroys the windows and removes this process's copy
    // of the extension. Called again, it does nothing.
    void release();

    static void on_startup(GApplication* application, gpointer self) noexcept;
    static void on_activate(GApplication* application, gpointer self) noexcept;
    static void on_open(GApplication* application, GFile** files, gint count, gchar* hint,
                        gpointer self) noexcept;
    static gboolean on_terminate(gpointer self) noexcept;
    static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                    gpointer self) noexcept;

    GObjectPtr<GtkApplication> m_application;
    GObjectPtr<WebKitWebContext> m_context;
    std::filesystem::path m_executable; // resolved at start, so a restart runs the updated file
    // This process's own copy of the web process's extension, and the lock that marks it in use.
    std::filesystem::path m_extension_copy;
    int m_extension_lock = -1;
    std::vector<std::weak_ptr<WebWindow>> m_web_windows;
    std::vector<guint> m_signal_sources;
    bool m_ready = false;
    bool m_held = false;
    bool m_exiting = false;
    bool m_restarting = false;
    shell::Relauncher m_relaunch;
    int m_exit_code = 0;
};

class GtkBackend final : public shell::Backend {
public:
    std::unique_ptr<shell::Service> make_service(shell::ServiceKind kind) override;
    shell::Result<std::unique_ptr<shell::RunnableApp>> build(shell::Builder builder,
                                                             config::Config config) override;
};

} // namespace pellwick::gtk
