// The backend of the platform the program is built for, chosen by the build (GTK 3 + WebKitGTK on
// Linux). Toolkit-free: the program's entry only needs this declaration.
#pragma once

#include "shell/app.h"

#include <memory>

namespace pellwick::shell {

// Main thread, once per process: the application identity is set while the shell is built.
[[nodiscard]] std::unique_ptr<Backend> make_platform_backend();

// `pellwick --self-check` on this platform (main/self_check.h): main thread, instead of the
// program's start; ends the process with the check's status.
[[noreturn]] void run_platform_self_check();

} // namespace pellwick::shell
