// Exit and restart: the exit hooks, then the loop's end; a restart starts the program again once
// the loop has ended.
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/open_requests.h"
#include "shell/gtk/web_window.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pellwick::gtk {

using shell::fail;
using shell::Result;
using shell::Status;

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
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    const shell::Launch launch =
        shell::relaunch_of(m_executable, process_arguments(), environment, config().url_schemes);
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

} // namespace pellwick::gtk
