// The update service: checks the endpoints for a manifest and hands a due update to the
// installer. Its configuration section is checked when the shell is built.
#pragma once

#include "config/app_config.h"
#include "shell/service.h"
#include "updates/engine/engine_table.h"
#include "updates/feed/manifest.h"
#include "updates/install/update_installer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellwick::updates {

// One check's worth of update work, built from the configuration.
class Updater {
public:
    virtual ~Updater() = default;
    // The endpoints in order, the decision and the platform entry. Blocks the calling thread.
    [[nodiscard]] virtual UpdateCheckResult check() = 0;
    // Download, verification and installation of a due offer. Blocks the calling thread.
    [[nodiscard]] virtual shell::Result<std::string>
    download_and_install(const UpdateOffer& offer, const Progress& progress) = 0;
};

// Test-only: what a test changes in the service's HTTP client. The program sets none.
struct HttpOverrides {
    std::optional<std::filesystem::path> extra_ca_file = {};
    std::optional<std::chrono::milliseconds> stall_timeout = {};
    std::optional<long> low_speed_limit = {};
    std::optional<std::chrono::seconds> low_speed_window = {};
};

class UpdateService : public shell::Service {
public:
    // Without an installer factory every due update fails at its installation. The checks run
    // through `engine`.
    explicit UpdateService(InstallerFactory installers = {},
                           const Engine& engine = process_engine())
        : m_installers(std::move(installers)), m_engine(engine) {}

    shell::ServiceKind kind() const override { return shell::ServiceKind::Update; }
    // Refuses an endpoint that does not parse, or that is not https while insecure transport is
    // off, and a configured version that is not a semantic version.
    shell::Status initialize(shell::App& app, const config::Config& config) override;

    const config::UpdateSettings& settings() const { return m_context.settings; }
    // What every updater is built from: settings, running version and the HTTP settings.
    const UpdaterContext& context() const { return m_context; }

    // Any thread. A failure (the installer cannot be built) fails the check.
    [[nodiscard]] virtual shell::Result<std::unique_ptr<Updater>> make_updater() const;

    // Test-only: trust a test's CA, shorten the transfer limits. Call after initialize and
    // before any check runs.
    void override_http_for_testing(const HttpOverrides& overrides);
    // Test-only: install into another folder than the running program's. Call before any check.
    void override_installers_for_testing(InstallerFactory installers) {
        m_installers = std::move(installers);
    }

private:
    InstallerFactory m_installers;
    const Engine& m_engine;
    UpdaterContext m_context;
};

// "pellwick-updater/<version>": the update component and its version.
[[nodiscard]] std::string updater_user_agent(std::string_view version);

} // namespace pellwick::updates
