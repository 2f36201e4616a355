// The application's run: its main loop, and GApplication's start-up, activation, open requests
// and the system's request to end.
#include "shell/gtk/app_start.h"
#include "shell/gtk/desktop_entry.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/open_requests.h"
#include "shell/gtk/services.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <string>
#include <vector>

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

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
    register_desktop_entry(self->m_executable, self->runs_from_own_folder(),
                           self->config().bundle_identifier);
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

} // namespace pellwick::gtk
