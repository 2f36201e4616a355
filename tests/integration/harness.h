// Drives the real program in-process: the application is built by the program's own start-up on
// the GTK backend and its loop runs on the test's main thread, while the test's steps run on a
// driver thread and reach the window through the shell (which carries every call to the main
// thread). Pages are inspected with scripts evaluated in the window's web view.
#pragma once

#include "shell/app.h"
#include "shell/gtk/web_window.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellwick::itest {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes (a guard against hanging, not a timing
// requirement).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s);

// Pixels as 0xRRGGBB.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

class Program {
public:
    Program();
    ~Program();

    // Runs the event loop on this thread and `steps` on a driver thread; the application exits
    // when the steps return. Returns the loop's exit code.
    int run(const std::function<void()>& steps);

    shell::RunnableApp& app() { return *m_app; }
    // Whether the event loop still runs.
    bool running() const { return m_running; }
    // The main window once setup has created it.
    std::shared_ptr<gtk::WebWindow> window();

    // Evaluates `body` as the body of an async function in the main window's page (default world)
    // and returns its result as JSON; nullopt when the evaluation failed (e.g. the page went away)
    // or gave no answer within `limit`: WebKit drops a call whose page is replaced meanwhile.
    std::optional<nlohmann::json> js(const std::string& body,
                                     std::chrono::milliseconds limit = 15s);
    // Waits until the expression `condition` is truthy in the page.
    bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 20s);
    // The web view's URI. During a navigation it may already name the next page while the old
    // one still runs; `showing` waits for the page itself.
    std::string url();
    // Waits until the page at `url` is loaded (its own location, its document complete).
    bool showing(const std::string& url, std::chrono::milliseconds limit = 20s);
    // A snapshot of the visible page, also saved as PNG at `png`.
    std::optional<Image> snapshot(const std::filesystem::path& png);

    // Runs `task` on the main thread and waits for it.
    void on_main(std::function<void()> task);

private:
    std::unique_ptr<shell::RunnableApp> m_app;
    std::atomic<bool> m_running = false;
};

// Sends X input through XTEST (xdotool arguments, e.g. {"key", "--clearmodifiers", "space"}).
bool xdotool(const std::vector<std::string>& arguments);
// A key chord as the desktop delivers it to the focused window, in xdotool's form ("ctrl+plus",
// "alt+Left", "F5"): through XTEST on X11, through mutter's remote-desktop input on GNOME's
// compositor. Any thread but the main one.
bool press_keys(const std::string& chord);
// The pointer to (x, y) of the desktop: through XTEST on X11, mutter's remote-desktop input on
// GNOME's compositor. Any thread but the main one.
bool move_pointer(int x, int y);
// A press and release of pointer button `button` (X numbering: 8 back, 9 forward): where the
// caller moved the pointer on X11, at the screen's middle on mutter (moved there first).
bool click_button(int button);

// Route handlers: an HTML page, or an empty answer with a status.
httplib::Server::Handler html(std::string body);
httplib::Server::Handler status(int code);

// A stand-in for the site on 127.0.0.1 (the dev origin is http://localhost:3100).
class SiteServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string user_agent;
        std::string origin;
    };

    explicit SiteServer(int port = 3100);
    ~SiteServer();
    httplib::Server& routes() { return *m_server; }
    void start();
    void stop();
    std::vector<Request> requests();
    // Whether a request for `path` arrived.
    bool saw(std::string_view path);

private:
    int m_port;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// The desktop as the program sees it over the session bus and through GIO: a file manager, a
// notification server, a launcher listening for the badge, and default handlers for web and mail
// URLs that record what they were asked to open. Create it on the main thread before `run`.
class FakeDesktop {
public:
    struct Badge {
        int64_t count = 0;
        bool visible = false;
        std::string app_uri;
    };
    struct Notification {
        std::string app_name, title, body, desktop_entry;
    };

    enum class FileManager { Present, Absent };
    // Absent leaves the notification service to a server the test starts itself.
    enum class NotificationServer { Present, Absent };
    explicit FakeDesktop(FileManager file_manager = FileManager::Present,
                         NotificationServer notifications = NotificationServer::Present);
    ~FakeDesktop();

    std::vector<Badge> badges();
    std::vector<std::vector<std::string>> shown_items();
    std::vector<Notification> notifications();
    // URLs handed to the default applications, in order.
    std::vector<std::string> opened();

    // What a second launch of the program (or the desktop) sends to the running instance.
    void activate_application();
    void open_uris(const std::vector<std::string>& uris);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Installs the recording URL handlers; called by the environment before GIO is used.
void install_url_handlers();

// What `read` gives once it has not changed for `quiet` reads 100 ms apart: a window manager or
// compositor carries out one move or resize in several steps.
template <typename Read> auto settled(Read read, int quiet) {
    auto last = read();
    for (int still = 0; still < quiet;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = read();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

// The drawn menu item labelled `label` and the title of the menu that holds it; nulls when the
// menu bar has none. Main thread.
struct DrawnMenuItem {
    GtkWidget* title = nullptr;
    GtkWidget* item = nullptr;
};
DrawnMenuItem find_menu_item(gtk::WebWindow& window, const std::string& label);
// Activates the drawn menu item labelled `label`, as a click would (no pointer involved).
void activate_menu_item(Program& program, const std::string& label);

// The calls a python-dbusmock stand-in (by default the notification server) received, by method:
// each a tuple of its arguments, a reference the caller owns.
std::vector<GVariant*> mock_calls(GDBusConnection* bus, const char* method,
                                  const char* service = "org.freedesktop.Notifications",
                                  const char* path = "/org/freedesktop/Notifications");

// Where the middle of `widget` is on the screen, when it is mapped. Main thread.
std::optional<std::pair<int, int>> middle_on_screen(GtkWidget* widget);

// A point of the window's web view in screen coordinates, for real pointer input.
std::pair<int, int> on_screen(Program& program, int x, int y);

// The window-state file of the test's home, and its record of the main window (an empty object,
// and a failure, when there is none).
std::filesystem::path state_file();
nlohmann::json saved_main_record();

} // namespace pellwick::itest
