// A bare WebKitGTK window, the yardstick for the program's start-up time and memory: a window of
// the same size showing the same start page from the same kind of "app" scheme (the program's
// Brotli assets and content security policy), with the origin global the start page reads, so it
// moves on to the site's "/apps" just as the program does. Nothing else: no menu bar, page
// bridge, services, policy or user agent.
//
//   pellwick_baseline [--sandbox] [--direct] [--tag NAME]
//     --sandbox: the web process sandbox on, as in the program
//     --direct:  the site's "/apps" opened at once, with no start page before it: what a start
//                costs that probes nothing
//     --tag:     NAME added to the user agent, for a bench that serves two bare windows at once
#include "config/app_config.h"
#include "config/build_settings.h"
#include "shell/assets.h"
#include "shell/web_view.h"

#include <cstring>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

using namespace pellwick;

std::string g_csp;

void fail_request(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) noexcept {
    const std::string prefix = std::string(shell::ASSET_ORIGIN) + "/";
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(prefix))
        return fail_request(request);
    std::string path(webkit_uri_scheme_request_get_path(request));
    auto asset = assets::find(path);
    if (!asset)
        return fail_request(request);
    GBytes* bytes = g_bytes_new(asset->content.data(), asset->content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(asset->content.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (path == "/index.html")
        soup_message_headers_append(headers, "Content-Security-Policy", g_csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

int main(int argc, char** argv) {
    bool sandbox = false, direct = false;
    const char* tag = nullptr;
    for (int i = 1; i < argc; ++i) {
        sandbox = sandbox || std::strcmp(argv[i], "--sandbox") == 0;
        direct = direct || std::strcmp(argv[i], "--direct") == 0;
        if (std::strcmp(argv[i], "--tag") == 0 && i + 1 < argc)
            tag = argv[++i];
    }
    gtk_init(&argc, &argv);
    g_csp = config::content_security_policy(build_settings::FALLBACK_ORIGIN,
                                            build_settings::DEV_ORIGIN);

    WebKitWebContext* context = webkit_web_context_new();
    if (sandbox)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    const std::string scheme(shell::ASSET_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_display_isolated(
        webkit_web_context_get_security_manager(context), scheme.c_str());

    // The one global the start page needs; the site origin contains no character to escape.
    std::string origin_script = "if (window.location.protocol === \"" + scheme +
                                ":\") window.PELLWICK_ORIGIN = \"" +
                                std::string(build_settings::SITE_ORIGIN) + "\";";
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(origin_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", scripts, nullptr));
    if (tag)
        webkit_settings_set_user_agent_with_application_details(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), tag, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pellwick");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    const std::string first = direct ? std::string(build_settings::SITE_ORIGIN) + "/apps"
                                     : std::string(shell::ASSET_ORIGIN) + "/index.html";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), first.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(scripts);
    g_object_unref(context);
    return 0;
}
