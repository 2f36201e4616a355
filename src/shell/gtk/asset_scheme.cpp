/*
 * Serves the program's embedded files to WebKit under a URI scheme of its own. Registration hands
 * WebKit the request callback together with a pointer to the configuration. For each request the
 * callback lets asset_response choose status, type, body and policy, then wraps that answer in a
 * WebKit response. The choice itself touches no WebKit object, so it needs only a URI and a
 * configuration.
 */
#include "shell/gtk/asset_scheme.h"

#include "shell/assets.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/web_view.h"
#include "url/url.h"

#include <libsoup/soup.h>

namespace pellwick::gtk {

namespace {

// WebKit's C code calls this, so no exception may leave it: a failure while the answer is being
// chosen becomes an empty 500.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    const auto& config = *static_cast<const config::Config*>(data);
    AssetResponse answer;
    try {
        answer = asset_response(webkit_uri_scheme_request_get_uri(request), config);
    } catch (...) {
        answer = AssetResponse{500, "text/plain", "", ""};
    }
    // The body is copied into GBytes so the stream owns it for as long as WebKit reads it.
    GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), gint64(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), guint(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!answer.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    answer.content_security_policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

AssetResponse asset_response(std::string_view uri, const config::Config& config) {
    auto url = url::Url::parse(uri);
    // Scheme and host must match and no port may be given. Anything else, like an unknown path
    // below, gets the default answer: an empty text/plain 404.
    if (!url || url->scheme() != shell::ASSET_SCHEME || url->host() != shell::ASSET_HOST ||
        url->port())
        return {};
    auto asset = assets::find(url->path());
    if (!asset)
        return {};
    // Every document of ours runs under the policy; its scripts and styles are loaded by one.
    const bool document = asset->mime_type == "text/html";
    // The type is moved out here, which is why `document` is worked out first.
    AssetResponse answer{200, std::move(asset->mime_type), std::move(asset->content), ""};
    if (document)
        answer.content_security_policy = config.content_security_policy;
    return answer;
}

void register_asset_scheme(WebKitWebContext* context, const config::Config& config) {
    const std::string scheme(shell::ASSET_SCHEME);
    // WebKit keeps the bare pointer and gets no destroy function, so the configuration stays the
    // caller's. The callback reads it as const again.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request,
                                           const_cast<config::Config*>(&config), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

// Only the first character decides: text without a leading slash, the empty string included, comes
// back as it is.
std::string first_content_uri(std::string_view spec_url) {
    if (spec_url.starts_with('/'))
        return std::string(shell::ASSET_ORIGIN) + std::string(spec_url);
    return std::string(spec_url);
}

} // namespace pellwick::gtk
