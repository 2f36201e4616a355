// The ways back from a bad day in the main window: an in-app page that fails to load while the
// site is away gives way to the start page, offline, which returns to that page once the site
// answers; and the start page whose way into the site leads out of the window says so instead of
// staying blank.
#pragma once

#include "shell/app.h"
#include "shell/web_view.h"
#include "site/site.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

// Pure. Whether `address` is the start page (a page of the embedded-asset origin other than the
// stopped page).
[[nodiscard]] bool is_start_page(std::string_view address);

// Pure. Whether `address` is an in-app page of the site (http or https, same origin, in-app path).
[[nodiscard]] bool is_in_app_page(const Site& site, std::string_view address);

// Pure. The in-app page `address` names, as its path, query and fragment, to come back to; nullopt
// for any other address and for sign-in confirmations, whose token is good once.
[[nodiscard]] std::optional<std::string> return_path(const Site& site, std::string_view address);

// Pure. The start page that opens `path` (one return_path gave) instead of its usual page once the
// site answers; without a path, the usual one.
[[nodiscard]] std::string offline_page_url(const std::optional<std::string>& path);

// Pure. Whether a failure means that the site could not be reached: no connection, an unknown
// name, no secure connection, or no answer in time.
[[nodiscard]] bool site_unreachable(shell::LoadFailureKind kind);

enum class FailedLoadAction {
    EngineErrorPage, // not the program's to show: the web view's own page
    Nothing,         // nothing to show (another load took its place, a download)
    OfflinePage,     // load the start page, offline, that returns to `return_to`
    OfflineMessage,  // the start page shows: it says "offline" and will return to `return_to`
};
struct FailedLoadDecision {
    FailedLoadAction action = FailedLoadAction::EngineErrorPage;
    std::optional<std::string> return_to;
    bool operator==(const FailedLoadDecision&) const = default;
};
// Pure.
[[nodiscard]] FailedLoadDecision decide_failed_load(const shell::LoadFailure& failure,
                                                    const Site& site);

// Scripts evaluated in the window's page. Each acts only on a page of the embedded-asset scheme
// (the start page); any other page ignores it. The first: a load failed, the site is away; the
// page shows its message, retries by itself, and returns to `return_to` once the site answers.
// The second: the page's way into the site was sent out of the window; it shows its message and
// waits for the user.
[[nodiscard]] std::string
start_page_load_failed_script(const std::optional<std::string>& return_to);
[[nodiscard]] std::string start_page_sent_out_script();

// Whether the main window shows the start page, from the pages it reports loaded (the start page
// is its first content). Any thread.
class StartPageWatch {
public:
    void page_loaded(std::string_view address) { m_showing = is_start_page(address); }
    [[nodiscard]] bool showing() const { return m_showing; }

private:
    std::atomic<bool> m_showing = true;
};

// The main window's failed-load callback: carries out decide_failed_load on the window.
[[nodiscard]] shell::LoadFailureHandler make_load_failure_handler(Site site, shell::App& app);

// Wraps the main window's navigation callback: a top-frame navigation that it keeps out of the
// window while the start page shows (the site's page redirected to another host, say) is logged on
// standard error and the start page told (start_page_sent_out_script), so the window is not left
// blank.
[[nodiscard]] shell::NavigationHandler
watch_departures(shell::NavigationHandler handler, Site site, shell::App& app,
                 std::shared_ptr<const StartPageWatch> watch);

} // namespace pellwick
