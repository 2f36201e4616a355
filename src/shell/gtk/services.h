// The platform services of the GTK shell. The desktop is reached over the session bus
// (notifications, the file manager, the launcher badge) and through GIO's default handlers. Each
// has a file of its own: session_bus.cpp (the bus and the accessibility bus's probe),
// launcher_badge.cpp, url_opener.cpp, url_scheme.cpp, notifier.cpp and dialogs.cpp.
#pragma once

#include "shell/dialogs.h"
#include "shell/notifier.h"
#include "shell/opener.h"
#include "shell/remembered_answer.h"
#include "shell/url_scheme.h"

#include <functional>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellwick::gtk {

// The session bus shared by the process, or null when there is none.
[[nodiscard]] GDBusConnection* session_bus();

// Text handed to D-Bus must be UTF-8; anything else is mended rather than refused.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// Whether the accessibility bus answers within DESKTOP_ANSWER_TIMEOUT, asked before GTK starts:
// GTK's accessibility bridge waits for that bus without limit as GTK starts, so a bus that hangs
// would keep the window from ever showing. Main thread, before gtk_init; true when there is no
// bus to ask about.
[[nodiscard]] bool accessibility_bus_answers(GDBusConnection* session);

// The launcher-entry badge: the Unity LauncherEntry "Update" signal for the application's
// desktop entry. A numeric label shows its count; no label or any other text hides it.
[[nodiscard]] shell::Status emit_launcher_badge(std::string_view bundle_identifier,
                                                const std::optional<std::string>& label);

class GtkUrlOpener final : public shell::UrlOpener {
public:
    GtkUrlOpener();
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    // Hands the URL to its scheme's default application without waiting for the launch; fails
    // at once when no application takes the scheme.
    shell::Status open_url(std::string_view url) override;
    // org.freedesktop.FileManager1.ShowItems, not waited for; when no file manager answers, opens
    // the folder, at once while the last failure is recent.
    shell::Status reveal(const std::filesystem::path& path) override;

private:
    std::shared_ptr<shell::RecentFailure> m_file_manager; // main thread
};

class GtkUrlScheme final : public shell::UrlSchemeService {
public:
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    void on_open_urls(shell::OpenUrlsHandler handler) override;
    // Main thread: URLs the desktop asked the application to open.
    void deliver(const std::vector<std::string>& urls);

private:
    std::vector<shell::OpenUrlsHandler> m_handlers;
};

class GtkNotifier final : public shell::Notifier {
public:
    GtkNotifier();
    ~GtkNotifier() override;
    // Main thread: listens for the notification server's clicks.
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    // org.freedesktop.Notifications.Notify with a "default" action, sent without waiting for the
    // answer, which names the notification.
    shell::Status notify(std::string_view title, std::string_view body) override;
    shell::Status notify_with_action(std::string_view title, std::string_view body,
                                     std::function<void()> clicked) override;
    // org.freedesktop.Notifications.GetCapabilities, asked without waiting; the answer is kept
    // until the service's owner changes.
    void body_is_markup(std::function<void(std::optional<bool>)> then) override;
    // Main thread. ActionInvoked "default" for a notification of ours (without an action of its
    // own), from the server that posted it.
    void on_clicked(std::function<void()> handler) override;

    struct Posted;

private:
    std::mutex m_mutex;
    std::string m_app_name;
    std::string m_desktop_entry;
    std::string m_app_icon;
    std::shared_ptr<Posted> m_posted;
    guint m_server_watch = 0;
    guint m_action_subscription = 0;
};

class GtkDialogs final : public shell::Dialogs {
public:
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    shell::Status show_message(shell::MessageDialog dialog,
                               std::function<void(bool confirmed)> answered) override;
    // A message dialog with a progress bar and one cancel button; its Escape and its close button
    // ask to cancel too. It never closes by itself: only the handle's close takes it away.
    shell::Result<std::shared_ptr<shell::ProgressHandle>>
    show_progress(shell::ProgressDialog dialog, std::function<void()> cancel) override;
};

} // namespace pellwick::gtk
