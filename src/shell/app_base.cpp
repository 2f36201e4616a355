/*
 * Carries the platform-independent part of a running application: it initialises the services and
 * builds the menu, passes new windows through the services' hooks, and routes page calls, menu
 * choices and run events to the handlers taken from the builder. The mutex guards only the window
 * table; capabilities, menu bar and handlers are used without a lock. Page calls are judged by the
 * capabilities granted up to that moment.
 */
#include "shell/app_base.h"

namespace pellwick::shell {

AppBase::AppBase(Builder builder, config::Config config, std::unique_ptr<MenuFactory> menu_factory)
    : m_config(std::move(config)), m_state(std::move(builder.m_state)),
      m_services(std::move(builder.m_services)),
      m_command_handler(std::move(builder.m_command_handler)),
      m_menu_builder(std::move(builder.m_menu_builder)),
      m_menu_event_handler(std::move(builder.m_menu_event_handler)),
      m_setup(std::move(builder.m_setup)), m_own_folder(builder.m_own_folder),
      m_menu_factory(std::move(menu_factory)) {}

std::vector<Service*> AppBase::services() {
    std::vector<Service*> out;
    out.reserve(m_services.size());
    for (auto& s : m_services)
        out.push_back(s.get());
    return out;
}

std::shared_ptr<Window> AppBase::window(std::string_view label) {
    std::lock_guard lock(m_windows_mutex);
    // The map's transparent comparator lets a string_view be looked up without building a string.
    // The shared pointer is copied under the lock, so the window outlives a later change of the
    // table.
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppBase::windows() {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<Window>> out;
    // Copies, in label order, so the caller can walk the result without holding the lock.
    for (auto& [label, w] : m_windows)
        out.push_back(w);
    return out;
}

Status AppBase::grant_capability(Capability capability) {
    if (capability.identifier.empty())
        return fail(Error::invalid("a capability needs an identifier"));
    // Identifiers are unique. The check comes before the append, so a refused grant leaves the
    // list as it was.
    for (const auto& c : m_capabilities)
        if (c.identifier == capability.identifier)
            return fail(Error::invalid("capability granted twice: " + capability.identifier));
    m_capabilities.push_back(std::move(capability));
    return {};
}

Status AppBase::initialize() {
    for (auto& service : m_services) {
        // The first failure ends the start: later services are not initialised, and earlier ones
        // are not undone here. The error keeps its kind, and its message gains the service's name
        // in front.
        if (auto status = service->initialize(*this, m_config); !status)
            return fail(Error{status.error().kind, std::string(service_kind_name(service->kind())) +
                                                       ": " + status.error().message});
    }
    // Built after the services, so a menu builder that asks the application for one finds it
    // initialised.
    if (m_menu_builder) {
        auto bar = m_menu_builder(*this);
        if (!bar)
            return fail(bar.error());
        m_menu_bar = std::move(*bar);
    }
    return {};
}

void AppBase::add_window(const std::shared_ptr<Window>& window) {
    {
        // The lock ends with this block, before the hooks run: a hook that calls window() or
        // windows() would otherwise lock the same non-recursive mutex again.
        std::lock_guard lock(m_windows_mutex);
        m_windows[window->label()] = window;
    }
    for (auto& service : m_services)
        service->window_created(*this, *window);
    // Windows are created hidden so that a saved geometry is applied before anything is drawn;
    // one that no hook showed (a record saved while hidden, a restore that stopped early) is
    // shown and focused all the same, as a new window always is.
    if (auto visible = window->is_visible(); !visible || !*visible)
        if (window->show())
            (void)window->set_focus();
}

Result<std::string> AppBase::handle_page_call(Window& window, const PageCaller& caller,
                                              std::string_view command,
                                              std::string_view args_json) {
    // The capabilities are checked for the caller's window; the command then acts on `window`,
    // so the two must be the same.
    if (caller.window_label != window.label())
        return fail(Error::denied(std::string(command) + " not allowed from another window"));
    // Comes before the built-in commands as well, so dragging and maximising need a granted
    // permission like the program's own commands.
    if (auto allowed = check_command(m_capabilities, m_config, caller, command); !allowed)
        return fail(allowed.error());
    if (command == START_DRAGGING_COMMAND) {
        if (auto s = window.start_dragging(); !s)
            return fail(s.error());
        // The result is JSON text, so a command without a value answers with the literal null.
        return "null";
    }
    if (command == TOGGLE_MAXIMIZE_COMMAND) {
        if (auto s = window.toggle_maximize(); !s)
            return fail(s.error());
        return "null";
    }
    if (!m_command_handler)
        return fail(Error::not_found("no command handler"));
    return m_command_handler(*this, window, command, args_json);
}

void AppBase::handle_menu_selection(std::string_view id) {
    if (m_menu_event_handler)
        m_menu_event_handler(*this, id);
}

void AppBase::request_quit() {
    // With a handler set, nothing here exits: the handler decides whether the quit goes ahead.
    if (m_run_event_handler)
        m_run_event_handler(*this, RunEvent{RunEventKind::QuitRequested});
    else
        exit(0);
}

Status AppBase::dispatch_run_event(const RunEvent& event) {
    // A failed setup returns at once, so the run-event handler never hears that Ready.
    if (event.kind == RunEventKind::Ready && m_setup) {
        if (auto status = m_setup(*this); !status)
            return status;
    }
    if (m_run_event_handler)
        m_run_event_handler(*this, event);
    return {};
}

void AppBase::run_exit_hooks() {
    if (m_exit_hooks_ran)
        return;
    // Set before the loop, so a hook that leads back here does not start the round again.
    m_exit_hooks_ran = true;
    for (auto& service : m_services)
        service->exiting(*this);
}

} // namespace pellwick::shell
