// The running application as the core sees it: windows by label, managed state by type, services
// by kind, and the few application-wide operations. Shared rules (service order, the capability
// check before every page call, the window-created and exit hooks) live here, in AppBase; a
// backend fills in the platform operations.
#pragma once

#include "base/result.h"
#include "config/app_config.h"
#include "shell/capability.h"
#include "shell/launch.h"
#include "shell/managed_state.h"
#include "shell/menu.h"
#include "shell/proxy.h"
#include "shell/service.h"
#include "shell/web_view.h"
#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace pellwick::shell {

class App;

// QuitRequested: the user chose Quit (the menu item or its shortcut); the handler decides whether
// and when to exit. ExitRequested and Exit come with every exit, the session's end's too.
enum class RunEventKind { Ready, Reopen, QuitRequested, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    bool has_visible_windows = false; // for Reopen
};

// A page command: its name and its arguments as a JSON text. Answers a JSON text (the command's
// value, "null" for none) or an error that the page sees as a rejection.
using CommandHandler = std::function<Result<std::string>(
    App&, Window& caller, std::string_view command, std::string_view args_json)>;
using MenuBuilder = std::function<Result<MenuBar>(App&)>;
using MenuEventHandler = std::function<void(App&, std::string_view id)>;
using SetupHandler = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class App {
public:
    virtual ~App() = default;

    virtual const config::Config& config() const = 0;
    virtual StateRegistry& state() = 0;
    template <class T> T& state() { return state().get<T>(); }

    // The first registered service that is a T; a missing one is a programming error.
    template <class T> T& service() {
        for (Service* s : services())
            if (auto* typed = dynamic_cast<T*>(s))
                return *typed;
        std::fprintf(stderr, "service not registered: %s\n", typeid(T).name());
        std::abort();
    }
    virtual std::vector<Service*> services() = 0;

    // Windows. `window` returns nullptr when there is none with the label.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // Main thread. Creates the window hidden and runs every service's window_created hook (the
    // window-state store's restore applies the saved geometry and shows and focuses it); a window
    // still hidden after the hooks is then shown and focused, so every new window ends on screen.
    virtual Result<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;

    virtual Status grant_capability(Capability capability) = 0;
    virtual MenuFactory& menu_factory() = 0;

    // The user configuration directory joined with the bundle identifier.
    virtual Result<std::filesystem::path> config_dir() = 0;
    // Connected monitors in physical pixels.
    virtual Result<std::vector<Monitor>> monitors() = 0;
    // The application's name as the system reports it, when it reports one.
    virtual std::optional<std::string> app_name() = 0;
    // The desktop's proxy settings; null where the platform has none to follow (requests then
    // take the HTTP client's own defaults).
    virtual std::shared_ptr<const ProxyResolver> proxy_resolver() { return nullptr; }

    // Any thread: runs `task` on the main thread, after the tasks posted before it.
    virtual void post_to_main(std::function<void()> task) = 0;
    // Any thread: ends the event loop; the exit hooks run, then the process ends with `code`.
    virtual void exit(int code) = 0;
    // Any thread: exits as above, then starts the program again (through `relaunch` when given,
    // which then decides what runs). Does not return.
    [[noreturn]] virtual void restart(Relauncher relaunch = {}) = 0;
};

// What the program hands the shell at start: services in order, managed state, handlers.
class Builder {
public:
    Builder() : m_state(std::make_unique<StateRegistry>()) {}

    Builder& service(std::unique_ptr<Service> service) {
        if (!service) {
            std::fputs("a service the backend cannot provide was registered\n", stderr);
            std::abort();
        }
        m_services.push_back(std::move(service));
        return *this;
    }
    template <class T, class... Args> Builder& manage(Args&&... args) {
        m_state->emplace<T>(std::forward<Args>(args)...);
        return *this;
    }
    Builder& command_handler(CommandHandler h) { return set(m_command_handler, std::move(h)); }
    Builder& menu(MenuBuilder h) { return set(m_menu_builder, std::move(h)); }
    Builder& on_menu_event(MenuEventHandler h) { return set(m_menu_event_handler, std::move(h)); }
    Builder& setup(SetupHandler h) { return set(m_setup, std::move(h)); }
    // The program runs from its own application folder (the one an install or update laid out,
    // holding the folder's marker), as the core found it before the build.
    Builder& own_folder(bool own) {
        m_own_folder = own;
        return *this;
    }

    std::vector<std::unique_ptr<Service>> m_services;
    std::unique_ptr<StateRegistry> m_state;
    CommandHandler m_command_handler;
    MenuBuilder m_menu_builder;
    MenuEventHandler m_menu_event_handler;
    SetupHandler m_setup;
    bool m_own_folder = false;

private:
    template <class H> Builder& set(H& slot, H h) {
        slot = std::move(h);
        return *this;
    }
};

// An application that has been built and can run its event loop.
class RunnableApp : public App {
public:
    // Main thread. Runs the event loop until exit; `Ready` runs the setup step first.
    // Returns the exit code.
    virtual int run(RunEventHandler handler) = 0;
};

// A platform backend: the services only it can provide, and the build of the application.
class Backend {
public:
    virtual ~Backend() = default;
    // A platform service of `kind` (opener, URL scheme, notification, dialog).
    virtual std::unique_ptr<Service> make_service(ServiceKind kind) = 0;
    // Builds the shell: event loop, menu bar (through the menu builder), the services initialised
    // in registration order. Any failure is returned and nothing is shown.
    virtual Result<std::unique_ptr<RunnableApp>> build(Builder builder, config::Config config) = 0;
};

} // namespace pellwick::shell
