#include "updates/update_service.h"

namespace pellwick::updates {

shell::Status UpdateService::initialize(shell::App&, const config::Config& config) {
    for (const auto& endpoint : config.updates.endpoints) {
        auto url = url::Url::parse(endpoint);
        if (!url)
            return shell::fail(shell::Error::config("endpoint is not a URL: " + endpoint));
        if (url->scheme() != "https" && !config.updates.insecure_transport)
            return shell::fail(shell::Error::config("endpoint is not https: " + endpoint));
    }
    m_settings = config.updates;
    return {};
}

} // namespace pellwick::updates
