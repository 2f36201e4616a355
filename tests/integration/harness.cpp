/*
 * Runs the real program inside the test process, drives it from a second thread, and stands in for
 * the sites and desktop services it talks to. Program::run keeps the calling thread in the
 * program's main loop while the test's steps run beside it; work on widgets is posted to that loop
 * and its results come back through futures. The loopback HTTP servers and the fake desktop record
 * what reaches them under a mutex, and tests poll copies of those records because the effects
 * arrive later. setup_environment() has to come first, since the home folder and the bus address
 * used here are its results.
 */
#include "harness.h"

#include "config/build_settings.h"
#include "environment.h"
#include "main/setup.h"
#include "main/startup.h"
#include "shell/gtk/main_thread.h"
#include "shell/platform_backend.h"

#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

namespace pellwick::itest {

namespace {

// The script written by install_url_handlers() appends to this file, the FakeDesktop constructor
// empties it, and opened() reads it back, so all three have to agree on the path.
std::filesystem::path opened_record() {
    return home_dir() / "opened.txt";
}

// The D-Bus object path at which the program answers org.freedesktop.Application calls: a slash,
// then the identifier with its dots turned into slashes, so "org.example.app" gives
// "/org/example/app".
std::string application_object_path() {
    std::string path = "/";
    for (char c : build_settings::BUNDLE_IDENTIFIER)
        path += c == '.' ? '/' : c;
    return path;
}

} // namespace

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero; showing() relies on that. The limit is checked only between tries, so a condition that
// blocks can make the whole wait longer than the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// --- Program -----------------------------------------------------------------------------------

Program::Program() {
    // Made by the first Program and kept until the process ends, so every later Program is built
    // on the same backend.
    static std::unique_ptr<shell::Backend> backend = shell::make_platform_backend();
    auto app = build_application(*backend);
    if (!app) {
        ADD_FAILURE() << "the program could not be built: " << app.error().message;
        // A constructor cannot hand back a failure, and the other methods use m_app without
        // checking it, so the process ends here once the reason has been reported.
        std::abort();
    }
    m_app = std::move(*app);
}

Program::~Program() = default;

// Blocks the calling thread in the program's loop until the program exits, and returns its exit
// code. The steps run on the driver thread. A failed ASSERT_ in them returns from the steps alone,
// so the exit request after them is still reached and the loop does not hang.
int Program::run(const std::function<void()>& steps) {
    std::thread driver([&] {
        // The driver starts before the loop does, so it first waits for the main window; the steps
        // may then take for granted that it was created.
        if (!eventually([&] { return window() != nullptr; }, 30s))
            ADD_FAILURE() << "setup never created the main window";
        else
            steps();
        // Steps that made the program quit by themselves may find the loop already finished; there
        // is then nothing left to exit.
        if (m_running)
            m_app->exit(0);
    });
    m_running = true;
    int code = m_app->run(handle_run_event);
    m_running = false;
    // The driver uses this frame's variables and the caller's steps by reference, so it has to
    // finish before they go away.
    driver.join();
    return code;
}

// Null when the program has no main window and also when that window is not a gtk::WebWindow, so
// callers that may run early or late test the result.
std::shared_ptr<gtk::WebWindow> Program::window() {
    return std::dynamic_pointer_cast<gtk::WebWindow>(m_app->window(MAIN_WINDOW));
}

// Runs the task on the main thread and returns when it is done, which is why tasks may capture the
// caller's locals by reference, as on_screen() does. It is for the driver thread. If the task
// cannot be posted, it returns without having run it, and the caller's variables keep their
// initial values.
void Program::on_main(std::function<void()> task) {
    // Shared between the two threads: the waiter can wake and return while set_value() is still
    // finishing on the main thread, so the promise must not live in this frame.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!gtk::post([task = std::move(task), done] {
            task();
            done->set_value();
        }))
        return;
    future.wait();
}

namespace {

// One script call in flight. It lives on the heap because the caller may give up waiting before
// WebKit answers; on_js_finished() then still has a valid promise to fulfil, and frees it.
struct JsCall {
    std::promise<std::optional<std::string>> result;
};

// Takes ownership of the JsCall on entry, so each way out frees it. The promise receives JSON
// text, or nullopt when the script failed.
void on_js_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    // No value means that the call failed, for example because the script threw. The message is
    // shown only in verbose runs, since a poll that fails during a navigation is expected.
    if (!value) {
        if (std::getenv("PELLWICK_ITEST_VERBOSE"))
            std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        call->result.set_value(std::nullopt);
        return;
    }
    // A result with no JSON form is passed on as "null", so a script that returns nothing still
    // counts as having run and stays distinct from one that failed.
    char* json = jsc_value_to_json(value, 0);
    call->result.set_value(std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
}

} // namespace

// The body is that of an async function, so a result needs an explicit return. nullopt covers a
// missing window, a refused post, a timeout, a failed script and unreadable JSON; a script that
// returns null gives a filled optional holding a JSON null. The answer is delivered by the main
// loop, so waiting here on the main thread would hold up the very callback being waited for.
std::optional<nlohmann::json> Program::js(const std::string& body,
                                          std::chrono::milliseconds limit) {
    auto target = window();
    if (!target)
        return std::nullopt;
    auto* call = new JsCall;
    auto future = call->result.get_future();
    // The lambda holds its own copies of the window pointer and the script text, because it can
    // run after this method has timed out and returned.
    if (!gtk::post([target, body, call] {
            webkit_web_view_call_async_javascript_function(target->web_view(), body.c_str(), -1,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           on_js_finished, call);
        })) {
        // The callback will not run for a call that was never posted, so the JsCall is freed here
        // instead.
        delete call;
        return std::nullopt;
    }
    // On a timeout the JsCall is left alone: the callback still owns it and frees it when WebKit
    // answers.
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    auto text = future.get();
    if (!text)
        return std::nullopt;
    // Parsing with exceptions turned off gives a discarded value for bad text, which the next test
    // turns into nullopt.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// The condition is a JavaScript expression, not a statement: it is placed inside "return !!( );",
// so an element that was found counts as true and null or undefined as false. Each poll may take
// up to 3 seconds, so the wait can pass the limit by about that much.
bool Program::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // A poll lost to a navigation is simply retried.
            auto value = js("return !!(" + condition + ");", 3s);
            return value && *value == true;
        },
        limit);
}

// Asks both the window and the page itself, and also requires the document to be complete, because
// during a navigation the two can name different URLs.
bool Program::showing(const std::string& url, std::chrono::milliseconds limit) {
    // Dumping the URL as a JSON string adds the quotes and escapes that make it a valid JavaScript
    // literal.
    std::string condition = "location.href === " + nlohmann::json(url).dump() +
                            " && document.readyState === 'complete'";
    // The limit of 0ms makes wait_for() a single try in the usual case, which leaves the repeating
    // to the outer loop, so that the window's URL is read afresh on each round.
    return eventually([&] { return this->url() == url && wait_for(condition, 0ms); }, limit);
}

// Empty both when there is no main window and when the window has no current URL, so callers can
// compare the result directly.
std::string Program::url() {
    auto target = window();
    if (!target)
        return {};
    return target->current_url().value_or("");
}

namespace {

// Like JsCall, owned by its callback, so a snapshot that arrives after the caller gave up still
// has somewhere to go.
struct SnapshotCall {
    std::promise<cairo_surface_t*> surface;
};

// A null surface is the only sign of failure passed on; the error text is dropped. A surface that
// was made belongs to whoever takes it from the future.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    g_clear_error(&error);
    call->surface.set_value(surface);
}

} // namespace

// Captures the visible part of the page, writes it to the PNG and returns its pixels as 0xRRGGBB,
// row by row from the top, so pixel (x, y) is at index y * width + x. A PNG that cannot be written
// also gives nullopt, even though the pixels were read.
std::optional<Image> Program::snapshot(const std::filesystem::path& png) {
    auto target = window();
    if (!target)
        return std::nullopt;
    auto* call = new SnapshotCall;
    auto future = call->surface.get_future();
    if (!gtk::post([target, call] {
            webkit_web_view_get_snapshot(target->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, call);
        })) {
        delete call;
        return std::nullopt;
    }
    if (future.wait_for(15s) != std::future_status::ready)
        return std::nullopt;
    cairo_surface_t* snapshot = future.get();
    if (!snapshot)
        return std::nullopt;
    // Drawn into a plain RGB24 image so pixels read the same whatever WebKit returned.
    int width = cairo_image_surface_get_width(snapshot);
    int height = cairo_image_surface_get_height(snapshot);
    // A new RGB24 surface starts out black, so transparent parts of the snapshot come out as drawn
    // over black.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_surface(cr, snapshot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo may hold back drawing; the flush has to come before the pixel memory is read directly.
    cairo_surface_flush(surface);
    Image image{width, height, {}};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo chooses the length of a row in bytes, so rows are found by the stride and not by the
    // width.
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
        // The top byte of an RGB24 pixel is unused and may hold anything, so it is masked off:
        // 0xff336699 is stored as 0x336699.
        for (int x = 0; x < width; ++x)
            image.pixels.push_back(row[x] & 0xffffff);
    }
    // The outcome is only noted here, so that both surfaces are released before a failed write
    // returns.
    bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    cairo_surface_destroy(snapshot);
    if (!written)
        return std::nullopt;
    return image;
}

// Runs xdotool without a shell, so arguments need no quoting, and waits for it to end. False means
// that it could not be started or that it did not exit with 0.
bool xdotool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
        return false;
    return g_spawn_check_wait_status(status, nullptr);
}

namespace {

// mutter's remote-desktop session: it lives as long as the connection that created it.
class MutterInput {
public:
    // Made again on each call until mutter answers: it offers its input a moment after its
    // socket.
    static MutterInput* get() {
        // The lock is held through start(), so two threads cannot create two sessions. Once one
        // works it is kept for the rest of the process, and later calls skip the warm-up in
        // start(); a failed one is deleted so that the next call begins afresh.
        static std::mutex mutex;
        static MutterInput* input = nullptr;
        std::lock_guard lock(mutex);
        if (!input) {
            auto* made = new MutterInput;
            if (made->start())
                input = made;
            else
                delete made;
        }
        return input;
    }

    ~MutterInput() {
        if (m_bus)
            g_object_unref(m_bus);
    }

    // Sends one half of a key stroke: a key stays down in the session until the same keyval is
    // sent again with pressed set to false.
    bool keysym(guint keyval, bool pressed) {
        return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keyval, pressed));
    }
    bool button(int evdev, bool pressed) {
        return call("NotifyPointerButton", g_variant_new("(ib)", evdev, pressed));
    }
    // To (x, y): to the desktop's corner first, where the motion stops whatever it started from,
    // then that far back.
    bool to(double x, double y) {
        // With the pointer at (700, 500), the first motion aims at (-9300, -9500) and stops at (0,
        // 0); the second then lands exactly on (x, y). The first distance has to stay larger than
        // the desktop.
        return call("NotifyPointerMotionRelative", g_variant_new("(dd)", -10000.0, -10000.0)) &&
               call("NotifyPointerMotionRelative", g_variant_new("(dd)", x, y));
    }
    // The middle of the first virtual monitor.
    bool to_middle() { return to(960.0, 540.0); }

private:
    // False at whichever step mutter does not answer yet; get() then deletes the object, and the
    // destructor releases the connection if there is one. m_session has to be set before the first
    // call(), which addresses the session by that path.
    bool start() {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!m_bus)
            return false;
        GVariant* created = g_dbus_connection_call_sync(
            m_bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!created)
            return false;
        const gchar* path = nullptr;
        // The "&o" format lends a pointer into the reply, so the path is copied into m_session
        // before the reply is released.
        g_variant_get(created, "(&o)", &path);
        m_session = path;
        g_variant_unref(created);
        if (!call("Start", nullptr))
            return false;
        // The session's keyboard reaches the focused client only after its first key: a press
        // nobody acts on, and a moment for the keymap to arrive.
        bool warmed = keysym(GDK_KEY_Shift_L, true) && keysym(GDK_KEY_Shift_L, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return warmed;
    }
    // Calls a method of the session object and waits up to 5 seconds. True says only that mutter
    // answered without an error; the content of the reply is dropped. The parameters come as a
    // fresh floating value, which the D-Bus call takes over, so callers do not release them.
    bool call(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.gnome.Mutter.RemoteDesktop", m_session.c_str(),
            "org.gnome.Mutter.RemoteDesktop.Session", method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }
    GDBusConnection* m_bus = nullptr;
    std::string m_session;
};

} // namespace

// Takes a chord such as "ctrl+shift+t". Apart from the three short modifier names, parts are GDK
// key names. Under mutter the whole chord is translated before the first key is sent, so an
// unknown name returns false with no key left down.
bool press_keys(const std::string& chord) {
    if (session() != Session::Mutter)
        return xdotool({"key", "--clearmodifiers", chord});
    MutterInput* input = MutterInput::get();
    if (!input)
        return false;
    std::vector<guint> keys;
    std::stringstream parts(chord);
    // "ctrl+shift+t" splits into Control_L, Shift_L and t. The plus sign is the separator, so the
    // plus key itself has to be written as its name, "plus".
    for (std::string part; std::getline(parts, part, '+');) {
        const char* name = part == "ctrl"    ? "Control_L"
                           : part == "alt"   ? "Alt_L"
                           : part == "shift" ? "Shift_L"
                                             : part.c_str();
        guint keyval = gdk_keyval_from_name(name);
        if (keyval == GDK_KEY_VoidSymbol || keyval == 0)
            return false;
        keys.push_back(keyval);
    }
    bool sent = true;
    // The call stands to the left of "&& sent" on purpose: after one failure the remaining keys
    // are still sent, and above all still released.
    for (guint key : keys)
        sent = input->keysym(key, true) && sent;
    // Released in the reverse order, so the modifiers are still down when the last key comes up.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        sent = input->keysym(*key, false) && sent;
    return sent;
}

// Coordinates count from the top left corner of the whole desktop, as on_screen() returns them,
// not from the window.
bool move_pointer(int x, int y) {
    if (session() != Session::Mutter)
        return xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    MutterInput* input = MutterInput::get();
    return input && input->to(x, y);
}

// With xdotool the click lands wherever the pointer is. Under mutter the pointer is first moved to
// the middle of the first monitor, so a position set by move_pointer() does not carry over.
bool click_button(int button) {
    if (session() != Session::Mutter)
        return xdotool({"click", std::to_string(button)});
    MutterInput* input = MutterInput::get();
    // X's buttons 1 to 3 and 8, 9 as evdev names them (BTN_LEFT, BTN_MIDDLE, BTN_RIGHT,
    // BTN_SIDE, BTN_EXTRA).
    const std::map<int, int> evdev{{1, 0x110}, {2, 0x112}, {3, 0x111}, {8, 0x113}, {9, 0x114}};
    // A button missing from the table, such as 4, returns false before the pointer is moved,
    // because the tests run from left to right.
    auto code = evdev.find(button);
    if (!input || code == evdev.end() || !input->to_middle())
        return false;
    // mutter finds the surface under a moved pointer when it next draws the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return input->button(code->second, true) && input->button(code->second, false);
}

// The handler keeps its own copy of the body, so it may outlive the string it was made from and
// can answer repeated requests.
httplib::Server::Handler html(std::string body) {
    return [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/html");
    };
}

httplib::Server::Handler status(int code) {
    return [code](const httplib::Request&, httplib::Response& response) {
        response.status = code;
        response.set_content("", "text/plain");
    };
}

// --- SiteServer --------------------------------------------------------------------------------

SiteServer::SiteServer(int port) : m_port(port), m_server(std::make_unique<httplib::Server>()) {
    // One request per connection, so stopping never waits for idle keep-alive connections.
    m_server->set_keep_alive_max_count(1);
}

// The listening thread uses this object, so it has to be joined before the members go away.
SiteServer::~SiteServer() {
    stop();
}

// Can be called again after stop(): the routes and the recorded requests stay. The port is bound
// on the calling thread, so one that is already taken shows up as a test failure here and no
// thread is started.
void SiteServer::start() {
    stop();
    // Runs on the server's own threads, hence the lock. A request is logged once it has been
    // answered, so a page can be showing shortly before its request is on record; tests poll saw()
    // for that reason. The recorded path carries no query string.
    m_server->set_logger([this](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({request.method, request.path, request.get_header_value("User-Agent"),
                              request.get_header_value("Origin")});
    });
    if (!m_server->bind_to_port("127.0.0.1", m_port)) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1:" << m_port;
        return;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits until the server is really running, so that a stop() right after this has something to
    // stop.
    eventually([this] { return m_server->is_running(); }, 5s);
}

// Does nothing when no thread was started or it was already joined, so start(), the destructor and
// a test may each call it.
void SiteServer::stop() {
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::vector<SiteServer::Request> SiteServer::requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Compares the whole path, so a request for "/apps/out" does not count as one for "/apps". It
// searches a copy, so the lock is not held during the comparison.
bool SiteServer::saw(std::string_view path) {
    for (auto& r : requests())
        if (r.path == path)
            return true;
    return false;
}

// --- FakeDesktop -------------------------------------------------------------------------------

namespace {

// The constructor picks the interfaces by their position here, the file manager as 0 and the
// notifications as 1, so their order must not change. GDBus passes on only calls declared here,
// and on_call() relies on that for its last branch.
constexpr const char* DESKTOP_INTERFACES = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

} // namespace

// GDBus holds this object's address as callback data, so it must stay in place until the
// destructor has removed the callbacks. The handlers run in the main context of the thread that
// built the FakeDesktop: built on the thread that later calls Program::run, they are served by the
// program's own loop while the steps read the lists from the driver thread.
struct FakeDesktop::State {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* interfaces = nullptr;
    std::vector<guint> registrations;
    guint subscription = 0;
    // Guards the three lists below, which the handlers append to while a test copies them.
    std::mutex mutex;
    std::vector<Badge> badges;
    std::vector<std::vector<std::string>> shown;
    std::vector<Notification> notifications;

    // Serves both fake interfaces and answers each call once, since a caller waiting for a reply
    // would otherwise hang until its timeout. The final branch is GetServerInformation, the one
    // declared method not named before it.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::string name = std::string(interface) + "." + method;
        if (name == "org.freedesktop.FileManager1.ShowItems") {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated and has to be freed, while "&s" strings are borrowed from
            // the parameters; the URIs are therefore copied into the vector.
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            std::vector<std::string> uris;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(iter, "&s", &uri))
                uris.emplace_back(uri);
            g_variant_iter_free(iter);
            std::lock_guard lock(self->mutex);
            self->shown.push_back(std::move(uris));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "org.freedesktop.Notifications.Notify") {
            const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body,
                          &actions, &hints, &timeout);
            // The hint is optional: entry stays null without it and is recorded as an empty
            // string. It points into hints, so it is copied into the list before hints is released
            // below.
            const gchar* entry = nullptr;
            g_variant_lookup(hints, "desktop-entry", "&s", &entry);
            {
                std::lock_guard lock(self->mutex);
                self->notifications.push_back({app, title, body, entry ? entry : ""});
            }
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            // Each notification is given the same id, 1.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "org.freedesktop.Notifications.GetCapabilities") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new_parsed("(@as ['body'],)"));
        } else {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "fake", "pellwick", "1", "1.2"));
        }
    }

    // Records each launcher badge update in the order of arrival, so the newest is last. A
    // property that is absent or of another type leaves its default: an update with only a count
    // of 3 is recorded as 3 and not visible.
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        // Any program on the bus can emit this signal, and unpacking a value of another shape is
        // an error in GLib, so the type is checked first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})")))
            return;
        const gchar* app_uri = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &app_uri, &properties);
        Badge badge;
        badge.app_uri = app_uri;
        gint64 count = 0;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        badge.count = count;
        badge.visible = visible;
        g_variant_unref(properties);
        std::lock_guard lock(self->mutex);
        self->badges.push_back(badge);
    }
};

FakeDesktop::FakeDesktop(FileManager file_manager, NotificationServer notifications)
    : m_state(std::make_unique<State>()) {
    // Empties the record, so that URLs opened during an earlier test do not count in this one.
    std::ofstream(opened_record(), std::ios::trunc).flush();
    GError* error = nullptr;
    // A connection of its own rather than the process-wide shared one: the program under test
    // meets the fake services as another peer, and closing it in the destructor gives up their
    // names.
    m_state->bus = g_dbus_connection_new_for_address_sync(
        session_bus_address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The null bus left behind is what tells the destructor that there is nothing to undo.
    if (!m_state->bus) {
        ADD_FAILURE() << "fake desktop: " << (error ? error->message : "no bus");
        g_clear_error(&error);
        return;
    }
    m_state->interfaces = g_dbus_node_info_new_for_xml(DESKTOP_INTERFACES, nullptr);
    static const GDBusInterfaceVTable vtable{State::on_call, nullptr, nullptr, {}};
    struct Service {
        const char* name;
        const char* path;
        int interface;
    };
    std::vector<Service> services;
    if (notifications == NotificationServer::Present)
        services.push_back({"org.freedesktop.Notifications", "/org/freedesktop/Notifications", 1});
    if (file_manager == FileManager::Present)
        services.push_back({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", 0});
    // The object is registered before its name is requested, so a client that finds the name also
    // finds the object behind it. A service asked to be absent is simply not listed, and its name
    // stays without an owner from here.
    for (Service s : services) {
        m_state->registrations.push_back(g_dbus_connection_register_object(
            m_state->bus, s.path, m_state->interfaces->interfaces[s.interface], &vtable,
            m_state.get(), nullptr, nullptr));
        GVariant* reply = g_dbus_connection_call_sync(
            m_state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", s.name, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        else
            ADD_FAILURE() << "fake desktop cannot own " << s.name;
    }
    m_state->subscription = g_dbus_connection_signal_subscribe(
        m_state->bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, State::on_signal, m_state.get(), nullptr);
    // A round trip, so the bus has the match rule before the program emits anything.
    GVariant* id = g_dbus_connection_call_sync(
        m_state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id)
        g_variant_unref(id);
}

// The callbacks carry a raw pointer to the State, so they are removed before the connection is
// closed and the State is freed.
FakeDesktop::~FakeDesktop() {
    if (!m_state->bus)
        return;
    g_dbus_connection_signal_unsubscribe(m_state->bus, m_state->subscription);
    for (guint id : m_state->registrations)
        g_dbus_connection_unregister_object(m_state->bus, id);
    g_dbus_connection_close_sync(m_state->bus, nullptr, nullptr);
    g_object_unref(m_state->bus);
    g_dbus_node_info_unref(m_state->interfaces);
}

std::vector<FakeDesktop::Badge> FakeDesktop::badges() {
    std::lock_guard lock(m_state->mutex);
    return m_state->badges;
}

std::vector<std::vector<std::string>> FakeDesktop::shown_items() {
    std::lock_guard lock(m_state->mutex);
    return m_state->shown;
}

std::vector<FakeDesktop::Notification> FakeDesktop::notifications() {
    std::lock_guard lock(m_state->mutex);
    return m_state->notifications;
}

// Reads the file afresh on each call, because the recorder script that appends to it runs as a
// separate process. The result has one URL per line, oldest first, and is empty when nothing was
// opened.
std::vector<std::string> FakeDesktop::opened() {
    std::vector<std::string> lines;
    std::ifstream in(opened_record());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sends what a desktop sends when the user starts a program that is already running. It waits for
// the program's answer, so it belongs in the steps of Program::run, while the loop is turning.
void FakeDesktop::activate_application() {
    GVariant* reply = g_dbus_connection_call_sync(
        m_state->bus, std::string(build_settings::BUNDLE_IDENTIFIER).c_str(),
        application_object_path().c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new_parsed("(@a{sv} {},)"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    EXPECT_TRUE(reply) << "the running program did not take the activation";
    if (reply)
        g_variant_unref(reply);
}

// Hands over the whole list in a single Open call, again waiting for the running program to
// answer. The null given for the second argument stands for an empty dictionary.
void FakeDesktop::open_uris(const std::vector<std::string>& uris) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (auto& uri : uris)
        g_variant_builder_add(&list, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        m_state->bus, std::string(build_settings::BUNDLE_IDENTIFIER).c_str(),
        application_object_path().c_str(), "org.freedesktop.Application", "Open",
        g_variant_new("(asa{sv})", &list, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    EXPECT_TRUE(reply) << "the running program did not take the URLs";
    if (reply)
        g_variant_unref(reply);
}

// Makes a recorder the default program for web and mail links and for folders, by way of three
// files: a script, a desktop entry that runs it, and the list that names the entry as the default.
// A link the program opens then ends as a line in the record instead of starting a browser. It
// writes below the home folder, so the XDG variables must already point there.
void install_url_handlers() {
    auto applications = home_dir() / ".local/share/applications";
    std::filesystem::create_directories(applications);
    auto recorder = home_dir() / "record-open";
    {
        // The block closes the stream, so the script is complete and no longer open for writing
        // before it is made executable and can be run.
        std::ofstream script(recorder);
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_record().string() << "'\n";
    }
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    {
        std::ofstream entry(applications / "pellwick-test-opener.desktop");
        entry << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
              << "Exec=" << recorder.string() << " %u\n"
              << "MimeType=x-scheme-handler/http;x-scheme-handler/https;"
                 "x-scheme-handler/mailto;inode/directory;\n";
    }
    std::ofstream list(home_dir() / ".config/mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https",
                             "x-scheme-handler/mailto", "inode/directory"})
        list << type << "=pellwick-test-opener.desktop\n";
}

// Expects the window's child to be a container with the menu bar as its first child, and a submenu
// under each title. It returns the first entry whose visible text equals the label, together with
// its title; found.item stays null without a match. Entries of nested submenus are not searched.
// It touches widgets directly, so it has to run on the main thread.
DrawnMenuItem find_menu_item(gtk::WebWindow& window, const std::string& label) {
    DrawnMenuItem found;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.gtk_window()));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GList* titles = gtk_container_get_children(GTK_CONTAINER(children->data));
    for (GList* t = titles; t && !found.item; t = t->next) {
        GList* entries = gtk_container_get_children(
            GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
        for (GList* e = entries; e && !found.item; e = e->next)
            if (!GTK_IS_SEPARATOR_MENU_ITEM(e->data) &&
                label == gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(e->data)))))
                found = {GTK_WIDGET(t->data), GTK_WIDGET(e->data)};
        // Only the list is freed; the widgets in it still belong to their containers.
        g_list_free(entries);
    }
    g_list_free(titles);
    g_list_free(children);
    return found;
}

// A label that matches nothing is passed over silently, so the test has to check for the effect of
// the item.
void activate_menu_item(Program& program, const std::string& label) {
    program.on_main([&] {
        if (GtkWidget* item = find_menu_item(*program.window(), label).item)
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
    });
}

// Turns a point of the web view into the screen coordinates that xdotool expects. With the view's
// window at (0, 0), an allocation at (0, 30) and no window of the view's own, the point (20, 20)
// becomes (20, 50).
std::pair<int, int> on_screen(Program& program, int x, int y) {
    std::pair<int, int> point;
    program.on_main([&] {
        GtkWidget* view = GTK_WIDGET(program.window()->web_view());
        gint origin_x = 0, origin_y = 0;
        gdk_window_get_origin(gtk_widget_get_window(view), &origin_x, &origin_y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(view, &allocation);
        // A widget without a window of its own is placed inside its parent's.
        if (!gtk_widget_get_has_window(view)) {
            origin_x += allocation.x;
            origin_y += allocation.y;
        }
        point = {origin_x + x, origin_y + y};
    });
    return point;
}

std::filesystem::path state_file() {
    return home_dir() / ".config" / std::string(build_settings::BUNDLE_IDENTIFIER) /
           ".window-state.json";
}

// A missing or empty file gives empty text, which does not parse to an object; that is reported as
// a test failure, with the text found, and an empty object is returned so that the caller can go
// on.
nlohmann::json saved_main_record() {
    std::ifstream in(state_file());
    std::stringstream text;
    text << in.rdbuf();
    auto records = nlohmann::json::parse(text.str(), nullptr, false);
    if (!records.is_object() || !records.contains("main")) {
        ADD_FAILURE() << state_file() << ": " << text.str();
        return nlohmann::json::object();
    }
    return records["main"];
}

// Unlike on_screen(), this reads the widget directly, so the caller has to be on the main thread
// already. A widget that is not mapped has no place on the screen and gives nullopt. With the
// window at (100, 50) and a 60 by 20 allocation at (10, 0), the result is (140, 60).
std::optional<std::pair<int, int>> middle_on_screen(GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget))
        return std::nullopt;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    // A menu item without a window of its own is placed in its parent's window.
    if (!gtk_widget_get_has_window(widget)) {
        x += a.x;
        y += a.y;
    }
    return std::pair{x + a.width / 2, y + a.height / 2};
}

// Asks a mock service which calls of the method it has received and returns the arguments of each
// as one tuple, without the times. The caller owns the tuples and has to unref each. An empty
// result can mean no calls or no answer from the service.
std::vector<GVariant*> mock_calls(GDBusConnection* bus, const char* method, const char* service,
                                  const char* path) {
    std::vector<GVariant*> calls;
    GVariant* reply = g_dbus_connection_call_sync(bus, service, path, "org.freedesktop.DBus.Mock",
                                                  "GetMethodCalls", g_variant_new("(s)", method),
                                                  G_VARIANT_TYPE("(a(tav))"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return calls;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tav))", &iter);
    guint64 time = 0;
    GVariantIter* args = nullptr;
    // Each round allocates a new argument iterator, which is why it is freed inside the loop.
    while (g_variant_iter_next(iter, "(tav)", &time, &args)) {
        GVariantBuilder tuple;
        g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
        GVariant* arg = nullptr;
        // The "v" format takes the argument out of its variant, so the tuple holds plain values: a
        // string and a uint32 give the type (su). The builder keeps its own reference, so the one
        // received here is dropped.
        while (g_variant_iter_next(args, "v", &arg)) {
            g_variant_builder_add_value(&tuple, arg);
            g_variant_unref(arg);
        }
        g_variant_iter_free(args);
        // The builder returns a floating value; sinking it makes the reference one that the caller
        // really owns.
        calls.push_back(g_variant_ref_sink(g_variant_builder_end(&tuple)));
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return calls;
}

} // namespace pellwick::itest
