// The update checker's state and entry points.
#pragma once

#include "shell/app.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace pellwick {

struct Updates {
    std::mutex mutex;
    std::optional<std::string> installed_version;
    std::atomic<bool> check_running{false};
};

// A manual check on a worker thread; returns at once.
void check_now(shell::App& app);
// The background checker's detached thread; returns at once.
void start_background_checker(shell::App& app);

} // namespace pellwick
