// A service of the shell, registered with the builder in a fixed order and initialised in that
// order while the shell is built. Platform services (opener, URL scheme, notifications, dialogs)
// come from the backend; portable ones (window-state store, update service) from the core.
#pragma once

#include "base/result.h"

#include <string_view>

namespace pellwick::config {
struct Config;
}

namespace pellwick::shell {

class App;
class Window;

enum class ServiceKind { UrlOpener, UrlScheme, Notification, WindowState, Dialog, Update };

[[nodiscard]] std::string_view service_kind_name(ServiceKind kind);

class Service {
public:
    virtual ~Service() = default;
    virtual ServiceKind kind() const = 0;
    // Reads the service's section of the configuration; an error makes building the shell fail.
    virtual Status initialize(App& app, const config::Config& config) = 0;
    // Main thread, after a window has been created and before it is handed to the caller.
    virtual void window_created(App&, Window&) {}
    // Main thread, on the exit event, before the event loop ends.
    virtual void exiting(App&) {}
};

} // namespace pellwick::shell
