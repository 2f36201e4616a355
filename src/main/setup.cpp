#include "main/setup.h"

#include "alerts/alerts.h"
#include "base/executable.h"
#include "menu/commands.h"
#include "menu/menu_bar.h"
#include "policy/deep_link.h"
#include "policy/downloads.h"
#include "policy/navigation.h"
#include "policy/page_recovery.h"
#include "policy/recovery.h"
#include "shell/notifier.h"
#include "shell/url_scheme.h"
#include "shell/web_view.h"
#include "site/page_bootstrap.h"
#include "updates/folder/installed_folder.h"
#include "updates/install/update_installer.h"
#include "updates/restart/restart_channel.h"
#include "updates/restart/rollback.h"
#include "updates/update_flow.h"
#include "updates/update_service.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace pellwick {

namespace {

// Once the main window shows its first page, the program has proven that it starts: the instance
// that restarted into it may end, and a folder kept for a roll-back goes once the version has
// also proven that it runs.
void on_started(shell::App& app, std::shared_ptr<updates::RestartChannel> restarted) {
    if (restarted)
        restarted->report_started();
    const auto& context = app.service<updates::UpdateService>().context();
    auto executable = base::executable_path();
    auto installed = updates::installed_folder(executable);
    if (context.support_dir.empty() || !installed)
        return;
    try {
        // Removing a whole folder takes a while; not on the main thread.
        std::thread([support = context.support_dir, installed = *installed,
                     version = context.running_version] {
            updates::settle_kept_folder(support, installed, version);
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace

bool shows_alerts(const Site& site, std::string_view address) {
    auto url = url::Url::parse(address);
    if (!url || !site.same_origin(*url))
        return false;
    const std::string_view path = url->path();
    return path == "/alerts" || path.starts_with("/alerts/");
}

std::optional<std::string> resume_path(const Site& site, std::string_view address) {
    return return_path(site, address);
}

shell::Status setup_app(shell::App& app, const Site& site,
                        std::shared_ptr<updates::RestartChannel> restarted) {
    std::optional<std::string> resume;
    if (restarted && restarted->handover().resume_url)
        resume = resume_path(site, *restarted->handover().resume_url);
    // 1.
    std::string bootstrap = page_bootstrap_script(site, resume);

    // 2.
    shell::WindowSpec spec;
    spec.label = std::string(MAIN_WINDOW);
    spec.title = "Pellwick";
    // The site's page at once, as a browser opens it, with the probe beside it; the start page
    // comes in its place only when the site cannot be reached. An instance an update restarted
    // into opens the start page first: its word back that it started must not wait on the network.
    const bool site_first = !restarted;
    spec.url = site_first ? first_page_url(site, resume) : "/index.html";
    if (site_first) {
        spec.probe = start_probe(site);
        spec.first_background = START_PAGE_BACKGROUND;
    }
    spec.width = 1280;
    spec.height = 860;
    spec.min_width = 480;
    spec.min_height = 600;
    spec.user_agent = std::string(USER_AGENT);
    spec.initialization_script = std::move(bootstrap);
    spec.show_load_progress_after = SHOW_LOAD_PROGRESS_AFTER;
    // Pages' opens through navigations and new-window requests share one budget.
    auto budget = std::make_shared<ExternalOpenBudget>();
    // The stopped page's own request to load its page again is answered before the policy sees
    // it, so it never counts as the start page's way into the site leaving the window.
    auto start_page = site_first ? std::make_shared<StartPageWatch>(spec.url)
                                 : std::make_shared<StartPageWatch>();
    auto recovery = std::make_shared<PageRecovery>(site, app);
    spec.on_navigation =
        with_page_recovery(recovery, watch_departures(make_navigation_handler(site, app, budget),
                                                      site, app, start_page));
    spec.on_new_window = make_new_window_handler(site, app, budget);
    spec.on_download = make_download_handler(app);
    spec.on_load_failed = make_load_failure_handler(site, app, start_page);
    auto window = app.create_window(std::move(spec));
    if (!window)
        return shell::fail(window.error());

    // 3.
    shell::Window& main = **window;
    main.on_event([&main](const shell::WindowEvent& event) { hide_on_close(main, event); });
    // Before the recovery's: Escape while the first page is on its way is the watch's.
    main.on_event([&main, site, start_page](const shell::WindowEvent& event) {
        watch_start(main, event, site, *start_page);
    });
    main.on_event(
        [&main, recovery](const shell::WindowEvent& event) { recovery->handle(main, event); });
    main.on_event([&app, &main, restarted, site_first,
                   done = false](const shell::WindowEvent& event) mutable {
        // The start page when it is the first content; else the first page, the site's or the
        // start page in its place.
        const auto* loaded = std::get_if<shell::PageLoaded>(&event);
        if (done || !loaded || !(site_first || is_start_page(loaded->url)))
            return;
        if (auto visible = main.is_visible(); !visible || !*visible)
            return;
        done = true;
        on_started(app, restarted);
    });
    if (restarted && restarted->handover().rolled_back_version) {
        const auto& handover = restarted->handover();
        std::fprintf(stderr, "Pellwick: the update to %s was undone: %s\n",
                     handover.rolled_back_version->c_str(), handover.rollback_reason.c_str());
        show_message(app, "Couldn\u2019t update Pellwick",
                     "Pellwick " + *handover.rolled_back_version +
                         " did not start, so the version you had was put back.");
    }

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

    // A click on an alert's notification brings the window forward, as the Dock icon does, and
    // shows the alerts, as the Go menu's item does; an alerts page already open stays as it is.
    app.service<shell::Notifier>().on_clicked([&app, site] {
        auto main = app.window(MAIN_WINDOW);
        if (!main)
            return;
        if (auto shown = main->current_url(); shown && shows_alerts(site, *shown))
            bring_to_front(*main);
        else
            handle_menu_event(app, std::string(GO_PREFIX) + "/alerts"); // forward as well
    });
    return {};
}

void hide_on_close(shell::Window& window, const shell::WindowEvent& event) {
    if (const auto* close = std::get_if<shell::CloseRequested>(&event)) {
        // The window and its page live on while hidden, which is what lets handle_run_event bring
        // the same window back.
        close->prevent_close();
        (void)window.hide();
    }
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::QuitRequested) {
        handle_quit_request(app);
        return;
    }
    if (event.kind != shell::RunEventKind::Reopen)
        return;
    if (auto main = app.window(MAIN_WINDOW))
        bring_to_front(*main);
}

} // namespace pellwick
