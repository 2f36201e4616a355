// The process-wide test environment of the integration tests: a private network (so the site
// origin's port 3100 is ours alone, whatever else runs on the machine) in which the sign-in host
// is a loopback address, an X server (Xvfb), a private session bus, and a fresh HOME with its XDG
// folders. Set up once in main(), before any
// GLib call caches a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pellwick::itest {

// Sets everything up; ends the process with a message when something cannot be started.
void setup_environment();

// The fresh home folder of this test process.
[[nodiscard]] const std::filesystem::path& home_dir();
// Where screenshots and other artifacts of the tests are kept (under the build folder).
[[nodiscard]] std::filesystem::path artifact_dir();
// Whether the web view resolves host names other than localhost (the sign-in host).
[[nodiscard]] bool other_hosts_resolve();
// The session bus address of this test process.
[[nodiscard]] const std::string& session_bus_address();

// Starts openbox and waits until it manages the screen (window states need a window manager).
void start_window_manager();

// Starts a helper program (a window manager, a bus service) that ends with the test process.
// Returns its pid.
int start_helper(const std::vector<std::string>& argv);
void stop_helper(int pid);

} // namespace pellwick::itest
