#include "updates/update_service.h"

#include "shell/app.h"
#include "updates/feed/semver.h"
#include "url/url.h"

namespace pellwick::updates {

namespace {

class HttpUpdater : public Updater {
public:
    HttpUpdater(const Engine& engine, const UpdaterContext& context, Version running,
                std::unique_ptr<Installer> installer)
        : m_engine(engine), m_context(context), m_running(std::move(running)),
          m_installer(std::move(installer)) {}

    UpdateCheckResult check() override {
        return m_engine.check_for_update(m_context.settings, m_running, Platform::running(),
                                         m_context.http);
    }

    shell::Result<std::string> download_and_install(const UpdateOffer& offer,
                                                    const Progress& progress) override {
        // The installer is null when the service has no factory. Checking still works then, and
        // only the installation is refused.
        if (!m_installer)
            return shell::fail(shell::Error::platform("this build cannot install updates"));
        return m_installer->download_and_install(offer, progress);
    }

private:
    const Engine& m_engine;
    // A reference into the service, not a copy: the service must outlive its updaters, and a
    // change to its context shows in those already made.
    const UpdaterContext& m_context;
    Version m_running;
    std::unique_ptr<Installer> m_installer;
};

} // namespace

std::string updater_user_agent(std::string_view version) {
    return "pellwick-updater/" + std::string(version);
}

shell::Status UpdateService::initialize(shell::App& app, const config::Config& config) {
    // Everything that can be refused is tested before m_context is touched, so a rejected
    // configuration leaves it as it was. One bad endpoint refuses the whole list.
    for (const auto& endpoint : config.updates.endpoints) {
        auto url = url::Url::parse(endpoint);
        if (!url)
            return shell::fail(shell::Error::config("endpoint is not a URL: " + endpoint));
        if (url->scheme() != "https" && !config.updates.insecure_transport)
            return shell::fail(shell::Error::config("endpoint is not https: " + endpoint));
    }
    auto running = Version::parse(config.version);
    if (!running)
        return shell::fail(
            shell::Error::config("the version is not a semantic version: " + config.version));
    m_context.settings = config.updates;
    // The parsed version written back as text, not the configured string. It has to be set before
    // the user agent below, which is built from it.
    m_context.running_version = running->to_string();
    HttpOptions& http = m_context.http;
    http.user_agent = updater_user_agent(m_context.running_version);
    http.accept_invalid_certificates = config.updates.accept_invalid_certificates;
    http.accept_invalid_hostnames = config.updates.accept_invalid_hostnames;
    http.allow_http = config.updates.insecure_transport;
    if (!config.updates.extra_ca_file.empty())
        http.extra_ca_file = config.updates.extra_ca_file;
    http.proxies = app.proxy_resolver();
    // Having no configuration directory is not an error; support_dir then keeps its earlier value.
    if (auto support = app.config_dir())
        m_context.support_dir = *support;
    return {};
}

void UpdateService::override_http_for_testing(const HttpOverrides& overrides) {
    if (overrides.extra_ca_file)
        m_context.http.extra_ca_file = overrides.extra_ca_file;
    if (overrides.stall_timeout)
        m_context.http.stall_timeout = *overrides.stall_timeout;
    if (overrides.low_speed_limit)
        m_context.http.low_speed_limit = *overrides.low_speed_limit;
    if (overrides.low_speed_window)
        m_context.http.low_speed_window = *overrides.low_speed_window;
}

shell::Result<std::unique_ptr<Updater>> UpdateService::make_updater() const {
    auto running = Version::parse(m_context.running_version);
    if (!running)
        return shell::fail(shell::Error::config("the update service was not initialised"));
    std::unique_ptr<Installer> installer;
    if (m_installers) {
        auto made = m_installers(m_context);
        if (!made)
            return shell::fail(made.error());
        installer = std::move(*made);
    }
    return std::unique_ptr<Updater>(std::make_unique<HttpUpdater>(
        m_engine, m_context, std::move(*running), std::move(installer)));
}

} // namespace pellwick::updates
