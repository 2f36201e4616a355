#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/services.h"
#include "shell/remembered_answer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pellwick::gtk {

namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

void on_launched(GObject*, GAsyncResult* result, gpointer) noexcept {
    GErrorSlot error;
    if (!g_app_info_launch_default_for_uri_finish(result, error.out()))
        g_printerr("Pellwick: the default application did not open a link: %s\n",
                   error.message().c_str());
}

// Without waiting: the default handler may be reached over the bus (a D-Bus-activatable
// application, the OpenURI portal), and its answer arrives on the main loop.
void launch_default(std::string uri) {
    auto launch = [uri = std::move(uri)] {
        g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                                nullptr);
    };
    if (on_main_thread())
        launch();
    else
        (void)post(std::move(launch));
}

// Inside a sandbox (or with GTK_USE_PORTAL=1) GIO hands a URL that no local application takes to
// the desktop's OpenURI portal; only outside one is "no application for it" known at once.
bool portal_opens_urls() {
    const gchar* use_portal = g_getenv("GTK_USE_PORTAL");
    return (use_portal && use_portal[0] == '1') ||
           g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

void on_portal_answered(GObject* source, GAsyncResult* result, gpointer) noexcept {
    GErrorSlot error;
    GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply)
        g_printerr("Pellwick: the desktop portal did not open a link: %s\n",
                   error.message().c_str());
}

// The portal asked directly: GIO's own way to it first builds its proxy with a call that waits
// (up to 25 s for a portal that hangs).
void open_with_portal(std::string uri) {
    auto open = [uri = std::move(uri)] {
        GDBusConnection* bus = session_bus();
        if (!bus)
            return;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop",
                               "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                               "OpenURI", g_variant_new("(ssa{sv})", "", uri.c_str(), &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               on_portal_answered, nullptr);
    };
    if (on_main_thread())
        open();
    else
        (void)post(std::move(open));
}

struct ShowItems {
    std::weak_ptr<shell::RecentFailure> file_manager;
    std::string folder_uri;
};

void on_show_items_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ShowItems> request(static_cast<ShowItems*>(data));
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    auto file_manager = request->file_manager.lock();
    if (file_manager && reply)
        file_manager->forget();
    else if (file_manager)
        file_manager->failed(shell::DesktopClock::now());
    if (!reply)
        launch_default(std::move(request->folder_uri));
}

} // namespace

GtkUrlOpener::GtkUrlOpener() : m_file_manager(std::make_shared<shell::RecentFailure>()) {}

shell::Status GtkUrlOpener::initialize(shell::App&, const config::Config&) {
    (void)session_bus();
    return {};
}

shell::Status GtkUrlOpener::open_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos)
        return shell::fail(shell::Error::invalid("a URL with a NUL character"));
    std::string uri(url);
    GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
    if (!scheme)
        return shell::fail(shell::Error::invalid("not a URL: " + uri));
    // The launch itself is not waited for; a scheme that no application takes is known at once.
    GObjectPtr<GAppInfo> handler = adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    bool file = g_strcmp0(scheme.get(), "file") == 0;
    if (!handler && !file && portal_opens_urls()) {
        open_with_portal(std::move(uri));
        return {};
    }
    if (!handler && !file)
        return shell::fail(
            shell::Error::platform("no application opens " + std::string(scheme.get()) + ":"));
    launch_default(std::move(uri));
    return {};
}

shell::Status GtkUrlOpener::reveal(const std::filesystem::path& path) {
    GErrorSlot error;
    GCharPtr file_uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
    GCharPtr folder_uri(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
    if (!file_uri || !folder_uri)
        return shell::fail(shell::Error::invalid("cannot reveal " + path.string()));
    auto show = [file_manager = m_file_manager, file_uri = std::string(file_uri.get()),
                 folder_uri = std::string(folder_uri.get())]() mutable {
        // A file manager that just failed (absent, or hanging until the call timed out) is
        // not waited for again: the folder opens at once.
        GDBusConnection* bus = session_bus();
        if (!bus || file_manager->recent(shell::DesktopClock::now())) {
            launch_default(std::move(folder_uri));
            return;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", file_uri.c_str());
        g_dbus_connection_call(bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME,
                               "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items_answered,
                               new ShowItems{file_manager, std::move(folder_uri)});
    };
    if (on_main_thread())
        show();
    else if (!post(std::move(show)))
        return shell::fail(shell::Error::platform("the event loop has ended"));
    return {};
}

} // namespace pellwick::gtk
