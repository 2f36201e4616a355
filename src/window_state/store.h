// The window-state store: one record per window label, loaded at start, applied when a window is
// created, kept current on moves and resizes, written back at exit.
#pragma once

#include "shell/service.h"

namespace pellwick::window_state {

class WindowStateStore : public shell::Service {
public:
    shell::ServiceKind kind() const override { return shell::ServiceKind::WindowState; }
    shell::Status initialize(shell::App& app, const config::Config& config) override;
    void window_created(shell::App& app, shell::Window& window) override;
    void exiting(shell::App& app) override;
};

} // namespace pellwick::window_state
