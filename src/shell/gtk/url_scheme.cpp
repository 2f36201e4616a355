/*
 * Passes each delivered batch of URLs to the registered handlers in the order they were added;
 * without handlers, it is dropped.
 */
#include "shell/gtk/services.h"

namespace pellwick::gtk {

shell::Status GtkUrlScheme::initialize(shell::App&, const config::Config&) {
    return {};
}

void GtkUrlScheme::on_open_urls(shell::OpenUrlsHandler handler) {
    m_handlers.push_back(std::move(handler));
}

void GtkUrlScheme::deliver(const std::vector<std::string>& urls) {
    for (auto& handler : m_handlers)
        handler(urls);
}

} // namespace pellwick::gtk
