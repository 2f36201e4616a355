// The program's spine: resolve the site, hand the shell its services, state and handlers in a
// fixed order, build it with the configuration record, run the event loop.
#pragma once

#include "config/app_config.h"
#include "shell/app.h"

#include <functional>
#include <memory>

namespace pellwick {

using ConfigFactory = std::function<config::Config()>;

// Constructs the configuration record on a short-lived thread with an 8 MiB stack, joined at
// once. Failing to start the thread ends the process.
[[nodiscard]] config::Config construct_config(const ConfigFactory& factory);

// Start-up steps 1 to 9. Returns the built shell, or the build failure.
[[nodiscard]] shell::Result<std::unique_ptr<shell::RunnableApp>>
build_application(shell::Backend& backend, const ConfigFactory& factory = config::make_config);

// The program: builds, or writes "Pellwick could not start: <error>" to standard error and
// aborts; then runs the event loop and ends the process with its exit code (end_process).
[[noreturn]] void run_application(shell::Backend& backend, const ConfigFactory& factory = config::make_config);

} // namespace pellwick
