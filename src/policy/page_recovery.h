// The main window's way back from a page that cannot go on: a page whose web process ended is
// reloaded once, and one that ends again at once gives way to the program's own stopped page,
// whose button loads it again; a load under way shows its progress, and Escape stops it.
#pragma once

#include "shell/app.h"
#include "shell/web_view.h"
#include "shell/window.h"
#include "site/site.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

// A second crash this soon after the automatic reload (or before its page has loaded) counts as
// one at once.
inline constexpr std::chrono::seconds CRASH_AGAIN_WITHIN{10};
// A load lasting longer than this shows that it is under way.
inline constexpr std::chrono::milliseconds SHOW_LOAD_PROGRESS_AFTER{500};

enum class AfterProcessEnd { Reload, ShowStoppedPage, Nothing };
enum class EndedPage { Other, StoppedPage };

// Pure. A crash is reloaded once, as browsers do; any other end, or a crash again at once, shows
// the stopped page. The stopped page's own end gets no stopped page: that would go round for ever
// when no page can run.
[[nodiscard]] AfterProcessEnd after_process_end(shell::ProcessEnd reason, EndedPage page,
                                                bool crashed_again_at_once);

// Pure. What loading the stopped page's page again loads: that page when it is an in-app page of
// the site other than a sign-in confirmation, else the start page (whose first step opens the
// site). Never anything a page names.
[[nodiscard]] std::string load_again_target(std::string_view ended_url, const Site& site);

// The recovery of the main window's page. Main thread: its events and navigations arrive there.
class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;

    PageRecovery(Site site, shell::App& app, std::function<Clock::time_point()> now = Clock::now);

    // An event of the main window: a process end, a page loaded, Escape.
    void handle(shell::Window& window, const shell::WindowEvent& event);
    // Answers a navigation when it is the stopped page's request to load again: dropped, and the
    // page that stopped loads instead (never from a sub-frame, which gets nothing). nullopt for
    // any other navigation.
    [[nodiscard]] std::optional<shell::NavigationAnswer> answer(std::string_view url,
                                                                shell::Frame frame);

private:
    Site m_site;
    shell::App& m_app;
    std::function<Clock::time_point()> m_now;
    // The last automatic reload, and whether its page has loaded since.
    std::optional<Clock::time_point> m_reloaded_at;
    bool m_reload_loaded = false;
    // What the stopped page's button loads: set when the page is shown.
    std::optional<std::string> m_load_again;
};

// The navigation callback with the recovery's answers first.
[[nodiscard]] shell::NavigationHandler with_page_recovery(std::shared_ptr<PageRecovery> recovery,
                                                          shell::NavigationHandler handler);

} // namespace pellwick
