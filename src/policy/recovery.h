// The ways back from a bad day in the main window: an in-app page that fails to load while the
// site is away gives way to the start page, offline, which returns to that page once the site
// answers; and the start page whose way into the site leads out of the window says so instead of
// staying blank. The window opens the site's page at once, with a probe of the site beside it, and
// shows the start page in its place when that page cannot be reached.
#pragma once

#include "shell/app.h"
#include "shell/web_view.h"
#include "site/site.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

// The site path the window opens first, the one probed beside it, and how long the probe waits:
// the start page's own, so that the site away looks the same whoever finds it out.
inline constexpr std::string_view START_PATH = "/apps";
inline constexpr std::string_view PROBE_PATH = "/login";
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{8000};
// The start page's background in the light and the dark scheme: the window's look until its first
// page shows, so that the site's page comes on the start page's look as it did after the probe.
inline constexpr shell::Background START_PAGE_BACKGROUND{0xf4f4f4, 0x0b0b0b};

// Pure. The window's first content: the site's page at `resume` (a path return_path gave), else
// at START_PATH.
[[nodiscard]] std::string first_page_url(const Site& site,
                                         const std::optional<std::string>& resume);
// Pure. The probe sent beside the first page.
[[nodiscard]] shell::Probe start_probe(const Site& site);

// Why the start page is shown in place of a page: the site is away (it says so and tries again by
// itself), or its way into the site was sent out of the window (it says so and waits for the user).
enum class StartPageState { Offline, SentOut };
// Pure. The start page opening in `state`, returning to `path` (one return_path gave) once the
// site answers; without a path, to its usual page.
[[nodiscard]] std::string start_page_url(StartPageState state,
                                         const std::optional<std::string>& path);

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

// Whether the main window shows the start page, from the pages it reports loaded; and, when the
// site's page is its first content, whether that page is still on its way (nothing shown yet).
// Any thread.
class StartPageWatch {
public:
    // The start page is the first content.
    StartPageWatch() = default;
    // `first_page` (a first_page_url) is the first content.
    explicit StartPageWatch(std::string first_page)
        : m_first_page(std::move(first_page)), m_showing(false), m_opening(true) {}

    void page_loaded(std::string_view address) {
        m_opening = false;
        m_showing = is_start_page(address);
    }
    // The window's first document committed: a page shows, whether or not it has loaded.
    void first_commit(std::string_view address) {
        if (m_opening.exchange(false))
            m_showing = is_start_page(address);
    }
    // The start page was asked for in place of the first page.
    void start_page_asked() {
        m_opening = false;
        m_showing = true;
    }
    [[nodiscard]] bool showing() const { return m_showing; }
    [[nodiscard]] bool opening() const { return m_opening; }
    [[nodiscard]] const std::string& first_page() const { return m_first_page; }

private:
    const std::string m_first_page;
    std::atomic<bool> m_showing = true;
    std::atomic<bool> m_opening = false;
};

// The main window's failed-load callback: carries out decide_failed_load on the window.
[[nodiscard]] shell::LoadFailureHandler make_load_failure_handler(Site site, shell::App& app);
// The same; while the first page is on its way, a failure that means the site is away shows the
// start page, offline, in its place (returning to the page that failed unless it is the first
// page, which the start page opens anyway).
[[nodiscard]] shell::LoadFailureHandler
make_load_failure_handler(Site site, shell::App& app, std::shared_ptr<StartPageWatch> watch);

// The main window's events for the watch: the pages it committed and loaded; the probe, whose
// failure while the first page is on its way shows the start page, offline, in its place; and
// Escape, which then stops the first page by showing the start page, offline, rather than leaving
// the window empty. The start page returns to the page on its way (a sign-in link that took the
// first page's place, say) once the site answers.
void watch_start(shell::Window& window, const shell::WindowEvent& event, const Site& site,
                 StartPageWatch& watch);

// Wraps the main window's navigation callback: a top-frame navigation that it keeps out of the
// window while the start page shows (the site's page redirected to another host, say) is logged on
// standard error and the start page told (start_page_sent_out_script), so the window is not left
// blank; while the first page is on its way, the start page is shown, sent out, in its place.
[[nodiscard]] shell::NavigationHandler watch_departures(shell::NavigationHandler handler, Site site,
                                                        shell::App& app,
                                                        std::shared_ptr<StartPageWatch> watch);

} // namespace pellwick
