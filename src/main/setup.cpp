#include "main/setup.h"

#include "alerts/alerts.h"
#include "policy/deep_link.h"
#include "policy/navigation.h"
#include "shell/notifier.h"
#include "shell/url_scheme.h"
#include "site/page_bootstrap.h"
#include "updates/updates.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace pellwick {

shell::Status setup_app(shell::App& app, const Site& site) {
    // 1.
    std::string bootstrap = page_bootstrap_script(site);

    // 2.
    shell::WindowSpec spec;
    spec.label = std::string(MAIN_WINDOW);
    spec.title = "Pellwick";
    spec.url = "/index.html";
    spec.width = 1280;
    spec.height = 860;
    spec.min_width = 480;
    spec.min_height = 600;
    spec.user_agent = std::string(USER_AGENT);
    spec.initialization_script = std::move(bootstrap);
    // Pages' opens through navigations and new-window requests share one budget.
    auto budget = std::make_shared<ExternalOpenBudget>();
    spec.on_navigation = make_navigation_handler(site, app, budget);
    spec.on_new_window = make_new_window_handler(site, app, budget);
    spec.on_download = make_download_handler(app);
    auto window = app.create_window(std::move(spec));
    if (!window)
        return shell::fail(window.error());

    // 3.
    shell::Window& main = **window;
    main.on_event([&main](const shell::WindowEvent& event) { hide_on_close(main, event); });

    // 4. The thread outlives every caller; it ends with the process.
    try {
        std::thread(refresh_loop, *window).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start the refresh thread: %s\n", e.what());
        std::abort();
    }

    // 5.
    start_background_checker(app);

    // 6.
    if (auto granted = app.grant_capability(site_capability(site)); !granted)
        return granted;

    // 7.
    app.service<shell::UrlSchemeService>().on_open_urls(
        [&app, site](const std::vector<std::string>& urls) { handle_open_urls(app, site, urls); });

    // A click on an alert's notification brings the window forward, as the Dock icon does.
    app.service<shell::Notifier>().on_clicked([&app] {
        if (auto main = app.window(MAIN_WINDOW))
            bring_to_front(*main);
    });
    return {};
}

void hide_on_close(shell::Window& window, const shell::WindowEvent& event) {
    if (const auto* close = std::get_if<shell::CloseRequested>(&event)) {
        close->prevent_close();
        (void)window.hide();
    }
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::Reopen)
        return;
    if (auto main = app.window(MAIN_WINDOW))
        bring_to_front(*main);
}

} // namespace pellwick
