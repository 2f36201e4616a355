#include "menu/commands.h"

#include "menu/menu_bar.h"
#include "menu/zoom.h"
#include "shell/opener.h"
#include "site/main_window.h"
#include "site/page_bootstrap.h"
#include "site/site.h"
#include "updates/update_flow.h"
#include "url/url.h"

#include <string>

namespace pellwick {

namespace {

// The web view's own operations, not page scripts: those cannot run in a page whose process
// ended, and an engine's error page ignores them.
struct HistoryCommand {
    std::string_view id;
    shell::Status (shell::Window::*operation)();
};
constexpr HistoryCommand HISTORY_COMMANDS[] = {
    {BACK_ID, &shell::Window::go_back},
    {FORWARD_ID, &shell::Window::go_forward},
};

void reload(shell::Window& main) {
    // The stopped page stands for the page that stopped: reloading it loads that page.
    if (auto current = main.current_url(); current && is_stopped_page(*current)) {
        (void)main.navigate(LOAD_AGAIN_URL);
        return;
    }
    (void)main.reload();
}

struct ZoomCommand {
    std::string_view id;
    ZoomChange change;
};
const ZoomCommand ZOOM_COMMANDS[] = {
    {ZOOM_IN_ID, ZoomChange::Step{ZOOM_STEP}},
    {ZOOM_OUT_ID, ZoomChange::Step{-ZOOM_STEP}},
    {ZOOM_RESET_ID, ZoomChange::Reset{}},
};

void go_to(shell::App& app, shell::Window& main, std::string_view path) {
    bring_to_front(main);
    const Site& site = app.state<Site>();
    auto target = site.join(path);
    if (!target)
        return;
    // A page of the site decides for itself through the navigate event; anything else (the start
    // page, a blank or foreign page) loads the target directly. The test is on the page shown now.
    if (auto current = main.current_url()) {
        if (auto shown = url::Url::parse(*current); shown && site.same_origin(*shown)) {
            // No fallback load on failure: the page may already have handled the event.
            (void)main.evaluate_script(navigate_script(path));
            return;
        }
    }
    (void)main.navigate(target->href());
}

} // namespace

std::string navigate_script(std::string_view path) {
    std::string script = "(() => { const path = ";
    script += json_string_literal(path);
    script += "; const event = new CustomEvent(\"pellwick:navigate\", { detail: path, cancelable: "
              "true }); if (window.dispatchEvent(event)) window.location.assign(path); })()";
    return script;
}

void handle_menu_event(shell::App& app, std::string_view id) {
    // Without the main window no item has any effect, the Help items included.
    auto main = app.window(MAIN_WINDOW);
    if (!main)
        return;
    if (id.starts_with(GO_PREFIX)) {
        go_to(app, *main, id.substr(GO_PREFIX.size()));
        return;
    }

    // None of these shows, un-minimises or focuses the window.
    for (const auto& command : HISTORY_COMMANDS) {
        if (id == command.id) {
            (void)((*main).*command.operation)();
            return;
        }
    }
    if (id == RELOAD_ID) {
        reload(*main);
        return;
    }
    for (const auto& command : ZOOM_COMMANDS) {
        if (id == command.id) {
            adjust_zoom(*main, app.state<Zoom>(), command.change);
            return;
        }
    }
    if (id == HELP_SITE_ID) {
        (void)app.service<shell::UrlOpener>().open_url(app.state<Site>().origin().href());
    } else if (id == HELP_MAIL_ID) {
        (void)app.service<shell::UrlOpener>().open_url("mailto:" + app.config().support_email);
    } else if (id == CHECK_UPDATES_ID) {
        check_now(app);
    }
}

} // namespace pellwick
