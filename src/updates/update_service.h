// The update service: fetches the manifest, verifies and installs packages. Its configuration
// section is checked when the shell is built.
#pragma once

#include "config/app_config.h"
#include "shell/service.h"
#include "url/url.h"

#include <vector>

namespace pellwick::updates {

class UpdateService : public shell::Service {
public:
    shell::ServiceKind kind() const override { return shell::ServiceKind::Update; }
    // Refuses an endpoint that does not parse, or that is not https while insecure transport is
    // off.
    shell::Status initialize(shell::App& app, const config::Config& config) override;

    const config::UpdateSettings& settings() const { return m_settings; }

private:
    config::UpdateSettings m_settings;
};

} // namespace pellwick::updates
