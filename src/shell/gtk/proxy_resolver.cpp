/*
 * Asks GIO which proxies apply to a URL, blocking until it knows, and copies the answer into owned
 * strings; a missing resolver or failed lookup becomes a platform error.
 */
#include "shell/gtk/proxy_resolver.h"

#include "shell/gtk/gobject_ptr.h"

#include <gio/gio.h>

namespace pellwick::gtk {

shell::Result<std::vector<std::string>> GioProxyResolver::proxies_for(std::string_view url) const {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver)
        return shell::fail(shell::Error::platform("no proxy resolver"));
    // GIO reads up to a NUL, which a string_view need not have.
    const std::string text(url);
    GErrorSlot error;
    gchar** proxies = g_proxy_resolver_lookup(resolver, text.c_str(), nullptr, error.out());
    if (!proxies)
        return shell::fail(shell::Error::platform("proxy settings: " + error.message()));
    std::vector<std::string> out;
    for (gchar** proxy = proxies; *proxy; ++proxy)
        out.emplace_back(*proxy);
    g_strfreev(proxies);
    return out;
}

} // namespace pellwick::gtk
