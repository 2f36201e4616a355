// The process-wide test environment of the integration tests: a private network (so the site
// origin's port 3100 is ours alone, whatever else runs on the machine) in which the sign-in host
// is a loopback address, an X server (Xvfb), a private session bus, and a fresh HOME with its XDG
// folders. Set up once in main(), before any GLib call caches a folder.
//
// PELLWICK_ITEST_COMPOSITOR=mutter (GNOME's) or =weston runs the tests on that Wayland
// compositor, headless, in place of the X server: the window tests that do not drive X tools run
// under both. PELLWICK_ITEST_SECOND_MONITOR=WxH gives the desktop a second monitor of that size,
// to the right of the first 1920x1080 one (on X11, an Xwayland server in place of Xvfb).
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

// Which display the tests run on.
enum class Session { X11, Mutter, Weston };
[[nodiscard]] Session session();
[[nodiscard]] inline bool on_wayland() {
    return session() != Session::X11;
}

// Starts openbox and waits until it manages the screen (window states need a window manager).
// A Wayland compositor manages its windows itself: there it does nothing.
void start_window_manager();

// Starts a helper program (a window manager, a bus service) that ends with the test process.
// Returns its pid.
int start_helper(const std::vector<std::string>& argv);
void stop_helper(int pid);

} // namespace pellwick::itest
