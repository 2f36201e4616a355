// The backend's side of `pellwick --self-check` (main/self_check.h): each step carried out with
// the toolkit and the web engine, nothing that outlives the process. No GtkApplication is made,
// so the session bus never sees this process as the program; the web context is ephemeral, so
// no file of the user's is read or written; only the embedded scheme may load.
#include "main/self_check.h"

#include "base/executable.h"
#include "main/startup.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/web_process/messages.h"
#include "shell/platform_backend.h"
#include "shell/web_view.h"
#include "site/site.h"
#include "updates/engine/engine.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace pellwick::gtk {

namespace {

using shell::Error;
using shell::fail;
using shell::Status;

// The extension's file and the function WebKit calls in each web process (web_extension.cpp).
constexpr const char* EXTENSION_FILE = "libpellwick-frames.so";
constexpr const char* EXTENSION_ENTRY = "webkit_web_extension_initialize_with_user_data";

// The steps build on one another: load_web_extension fills m_extensions, start_web_engine gives
// that folder to the context it creates, and load_start_page makes its view in that context.
// Calling them in another order leaves the later step with an empty path or a null context.
class GtkSelfCheck final : public SelfCheckSteps {
public:
    GtkSelfCheck(std::filesystem::path executable, config::Config config)
        : m_executable(std::move(executable)), m_config(std::move(config)) {
        // The start page may reach nothing but its own scheme: its probe of the site is refused
        // in the web process, before any request is made.
        m_config.content_security_policy = "default-src 'self'";
    }

    Status load_update_engine(CodeSource source) override {
        return updates::load_update_engine(m_executable, source == CodeSource::OwnFolderOnly);
    }

    // Loads the module into this process as a trial. RTLD_NOW resolves its functions at once, so a
    // missing library or symbol shows up here as an error text instead of later inside a web
    // process. m_extensions is set even when the load fails.
    Status load_web_extension(CodeSource source) override {
        m_extensions = web_extensions_dir(m_executable, source == CodeSource::OwnFolderOnly);
        const auto module = m_extensions / EXTENSION_FILE;
        void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror clears its message when read and may return null, which must not reach the
            // string concatenation, hence the single read and the fallback text.
            const char* why = dlerror();
            return fail(Error::not_found("cannot load " + module.string() + ": " +
                                         (why ? why : "unknown error")));
        }
        // The address is reduced to a yes or no before dlclose, since it means nothing once the
        // module is unloaded. The function itself is not called.
        const bool entry = dlsym(handle, EXTENSION_ENTRY) != nullptr;
        dlclose(handle);
        if (!entry)
            return fail(Error::invalid(module.string() + " has no " + EXTENSION_ENTRY));
        return {};
    }

    // False means there is no display to use, which is not reported as a failed step here. A
    // variable that is set but empty counts as unset: DISPLAY="" without WAYLAND_DISPLAY returns
    // false before GTK is touched.
    bool open_display() override {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && (!wayland || !*wayland))
            return false;
        // Unlike gtk_init, this form returns FALSE when the display cannot be opened instead of
        // ending the process.
        return gtk_init_check(nullptr, nullptr);
    }

    Status start_web_engine() override {
        m_context = adopt(webkit_web_context_new_ephemeral());
        if (!m_context)
            return fail(Error::platform("cannot create the web context"));
        // The sandbox, the path it lets through and the extension folder must all be set before
        // the context starts its first web process; a process already running would not pick them
        // up. TRUE on the added path makes it read-only, and without that path the sandboxed
        // process could not be relied on to find the module.
        webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
        register_asset_scheme(m_context.get(), m_config);
        webkit_web_context_add_path_to_sandbox(m_context.get(), m_extensions.c_str(), TRUE);
        webkit_web_context_set_web_extensions_directory(m_context.get(), m_extensions.c_str());
        return {};
    }

    // Turns an asynchronous load into a blocking call: a nested main loop runs until settle quits
    // it, and m_failure then decides the result. A page that neither finishes nor fails keeps the
    // loop running, and the time limit in run_platform_self_check is what ends that.
    Status load_start_page(std::string_view uri) override {
        GtkWidget* window = gtk_offscreen_window_new();
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), nullptr));
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
        g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), this);
        gtk_widget_show_all(window);
        // The loop exists before the load starts, so that a handler reaching settle has something
        // to quit. It goes back to null afterwards, which makes settle do nothing for signals that
        // come late.
        m_loop = g_main_loop_new(nullptr, FALSE);
        webkit_web_view_load_uri(view, std::string(uri).c_str());
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
        if (!m_failure.empty())
            return fail(Error::platform(m_failure));
        return {};
    }

private:
    // Success needs both the finished load and the extension's message, and they may come in
    // either order: after the load alone m_extension_ready is still false and the loop goes on
    // until on_message sets it. A failure ends the wait by itself.
    void settle() {
        if (m_loop && (!m_failure.empty() || (m_finished && m_extension_ready)))
            g_main_loop_quit(m_loop);
    }

    // Returning FALSE leaves the decision to WebKit's default; TRUE says it was made here.
    // Navigations inside the embedded origin pass, while other navigations and requests for a new
    // window, even to that origin, are ignored.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) noexcept {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        // This cast holds for navigation and new-window decisions, which is why response decisions
        // have to be returned before it.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string own = std::string(shell::ASSET_ORIGIN) + "/";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
            std::string_view(uri).starts_with(own))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
        auto* self = static_cast<GtkSelfCheck*>(data);
        if (event != WEBKIT_LOAD_FINISHED || self->m_finished)
            return;
        self->m_finished = true;
        self->settle();
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) noexcept {
        auto* self = static_cast<GtkSelfCheck*>(data);
        // The first reason is kept, because later signals are often only consequences of it.
        // WebKit also reports the load as finished after a failure, and that does not undo
        // m_failure.
        if (self->m_failure.empty())
            self->m_failure = std::string("cannot load ") + (uri ? uri : "the start page") + ": " +
                              (error ? error->message : "unknown error");
        self->settle();
        // TRUE marks the failure as handled, so WebKit does not put its own error page in the
        // view.
        return TRUE;
    }

    // A web process that has ended sends no further message, so this has to count as a failure or
    // the loop would wait for the time limit.
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                              gpointer data) noexcept {
        auto* self = static_cast<GtkSelfCheck*>(data);
        if (self->m_failure.empty())
            self->m_failure = "the web process ended";
        self->settle();
    }

    static gboolean on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
        if (g_strcmp0(webkit_user_message_get_name(message), frames::READY) != 0)
            return FALSE;
        auto* self = static_cast<GtkSelfCheck*>(data);
        self->m_extension_ready = true;
        self->settle();
        return TRUE;
    }

    std::filesystem::path m_executable;
    config::Config m_config;
    std::filesystem::path m_extensions;
    GObjectPtr<WebKitWebContext> m_context;
    // Not null only while load_start_page is waiting.
    GMainLoop* m_loop = nullptr;
    bool m_finished = false;
    bool m_extension_ready = false;
    std::string m_failure;
};

// A string_view need not end in a NUL, so its length is passed along. The flush puts the line out
// before the next step, which may hang.
void print_line(std::FILE* stream, std::string_view line) {
    std::fprintf(stream, "%.*s\n", int(line.size()), line.data());
    std::fflush(stream);
}

} // namespace

} // namespace pellwick::gtk

namespace pellwick::shell {

void run_platform_self_check() {
    // A step that hangs (a library's constructor, a web process that never answers) ends the
    // check all the same.
    std::thread([] {
        // The clock starts before the configuration is built and so covers every step below. The
        // thread is detached because nothing joins it: one of the two _exit calls ends the process
        // first.
        std::this_thread::sleep_for(SELF_CHECK_TIME_LIMIT);
        const std::string reason = self_check_timeout_reason();
        std::fprintf(stderr, "%s\n", reason.c_str());
        std::fflush(nullptr);
        ::_exit(1);
    }).detach();
    auto executable = base::executable_path();
    config::Config config = construct_config(config::make_config);
    // The facts are taken from the configuration before the next statement moves it into the
    // steps.
    const SelfCheckFacts facts = self_check_facts(config, Site::resolve());
    gtk::GtkSelfCheck steps(executable, std::move(config));
    int status = run_self_check(
        steps, facts, code_source(executable),
        [](std::string_view line) { gtk::print_line(stdout, line); },
        [](std::string_view line) { gtk::print_line(stderr, line); });
    // Not a return: the engine's and the toolkit's teardown has nothing to do for a check.
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace pellwick::shell
