// The portable half of every backend: owns the configuration, managed state, services, handlers,
// granted capabilities and the window table, and applies the shared rules. A backend derives from
// it and supplies the platform operations.
#pragma once

#include "shell/app.h"

#include <map>
#include <mutex>

namespace pellwick::shell {

class AppBase : public RunnableApp {
public:
    const config::Config& config() const override { return m_config; }
    StateRegistry& state() override { return *m_state; }
    using App::state;
    std::vector<Service*> services() override;
    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    Status grant_capability(Capability capability) override;
    MenuFactory& menu_factory() override { return *m_menu_factory; }

    const MenuBar& menu_bar() const { return m_menu_bar; }
    const std::vector<Capability>& capabilities() const { return m_capabilities; }
    // Whether the program runs from its own application folder (Builder::own_folder).
    bool runs_from_own_folder() const { return m_own_folder; }

    // Main thread. A page of `window` called `command`: check the capabilities, then run the
    // built-in window command or the program's command handler.
    Result<std::string> handle_page_call(Window& window, const PageCaller& caller,
                                         std::string_view command, std::string_view args_json);
    // Main thread. A command item of the menu bar was chosen.
    void handle_menu_selection(std::string_view id);
    // Main thread. The user chose Quit: the run-event handler hears QuitRequested; without one
    // the application exits.
    void request_quit();

protected:
    AppBase(Builder builder, config::Config config, std::unique_ptr<MenuFactory> menu_factory);

    // Initialises the services in registration order, then builds the menu bar. Call from the
    // backend's build once its event loop exists.
    Status initialize();
    // Adds a created window to the table and runs the services' window hooks; then shows and
    // focuses the window if no hook showed it.
    void add_window(const std::shared_ptr<Window>& window);
    // The setup step (on Ready), then the run-event handler.
    Status dispatch_run_event(const RunEvent& event);
    void run_exit_hooks();
    void set_run_event_handler(RunEventHandler handler) {
        m_run_event_handler = std::move(handler);
    }

private:
    config::Config m_config;
    std::unique_ptr<StateRegistry> m_state;
    std::vector<std::unique_ptr<Service>> m_services;
    CommandHandler m_command_handler;
    MenuBuilder m_menu_builder;
    MenuEventHandler m_menu_event_handler;
    SetupHandler m_setup;
    bool m_own_folder = false;
    RunEventHandler m_run_event_handler;
    std::unique_ptr<MenuFactory> m_menu_factory;
    MenuBar m_menu_bar;
    std::vector<Capability> m_capabilities;
    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> m_windows;
    bool m_exit_hooks_ran = false;
};

} // namespace pellwick::shell
