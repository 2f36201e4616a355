// The main window's navigation policy: which URLs stay in the window, which go to the user's
// default application, which are dropped; new-window requests; downloads.
#pragma once

#include "base/clock.h"
#include "shell/app.h"
#include "shell/opener.h"
#include "shell/web_view.h"
#include "site/site.h"
#include "url/url.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pellwick {

enum class NavigationDecision { Allow, OpenExternally, Block };

// Pure. `signin_host` is the account sign-in host admitted over https (a build setting).
[[nodiscard]] NavigationDecision classify_navigation(const url::Url& url, const Site& site,
                                                     std::string_view signin_host);
// With the build's sign-in host.
[[nodiscard]] NavigationDecision classify_navigation(const url::Url& url, const Site& site);

// Pure. Whether a navigation inside a frame of the page (not the top one) proceeds: a frame is
// part of the site's page, whose own content security policy governs what it frames, so web,
// data, blob, about:blank and about:srcdoc documents load; nothing else does, and a frame never
// reaches the URL opener.
[[nodiscard]] bool admit_in_frame(const url::Url& url);

// How many URLs pages may hand to the opener: a burst of `BURST`, then one more per `REFILL`;
// the rest are dropped. One click may call window.open a thousand times. Thread-safe.
class ExternalOpenBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double BURST = 3;
    static constexpr std::chrono::milliseconds REFILL{1000};

    // Refilled as `clock` runs; it outlives the budget.
    explicit ExternalOpenBudget(const base::Clock& clock = base::steady_clock()) : m_clock(clock) {}

    // Whether one more open is admitted at `now` (which only moves forward).
    [[nodiscard]] bool take(Clock::time_point now);
    // Now, by the budget's clock.
    [[nodiscard]] bool take() { return take(m_clock.now()); }

private:
    const base::Clock& m_clock;
    std::mutex m_mutex;
    double m_tokens = BURST;
    std::optional<Clock::time_point> m_last;
};

// The navigation callback. Top: Allow proceeds; OpenExternally hands the URL's serialisation to
// the opener (within `budget`). Sub: admit_in_frame. Unknown: the answer both frames share, else
// AskWithFrame. URL text that does not parse is dropped like Block.
[[nodiscard]] shell::NavigationHandler make_navigation_handler(
    Site site, shell::App& app,
    std::shared_ptr<ExternalOpenBudget> budget = std::make_shared<ExternalOpenBudget>());
// The new-window callback: never a second window; Allow navigates the main window instead, except
// about:blank, which a page opens to fill in itself and which would only wipe out its own page.
[[nodiscard]] shell::NewWindowHandler make_new_window_handler(
    Site site, shell::App& app,
    std::shared_ptr<ExternalOpenBudget> budget = std::make_shared<ExternalOpenBudget>());

// The download callback's remembered destination.
struct DownloadState {
    std::mutex mutex;
    std::optional<std::filesystem::path> last_download_destination;
};
// The download callback: remembers requested destinations and reveals finished files; keeps the
// managed Downloads up to date, shows them in the main window and notifies each one's end.
[[nodiscard]] shell::DownloadHandler make_download_handler(shell::App& app);

} // namespace pellwick
