#include "policy/navigation.h"

#include "config/build_settings.h"
#include "policy/app_paths.h"
#include "policy/downloads.h"
#include "shell/notifier.h"
#include "site/main_window.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace pellwick {

namespace {

// The decision for a URL as the web view reports it: text that does not parse is dropped.
NavigationDecision classify_text(std::string_view text, const Site& site,
                                 std::string_view signin_host, std::optional<url::Url>& parsed) {
    // Handed back through `parsed` so callers need not parse again. It is set whenever the
    // decision is not Block, which is why they dereference it unchecked in the other cases.
    parsed = url::Url::parse(text);
    if (!parsed)
        return NavigationDecision::Block;
    return classify_navigation(*parsed, site, signin_host);
}

} // namespace

NavigationDecision classify_navigation(const url::Url& url, const Site& site,
                                       std::string_view signin_host) {
    using enum NavigationDecision;
    const std::string_view scheme = url.scheme();
    const std::optional<std::string_view> host = url.host();

    if (scheme == "https") {
        // The site's own pages outside the app paths also leave the window: "/pricing" opens
        // externally, "/apps/7" stays.
        if (site.same_origin(url))
            return is_app_path(url.path()) ? Allow : OpenExternally;
        // An empty setting admits nothing rather than every host-less URL.
        if (!signin_host.empty() && host == signin_host)
            return Allow;
        return OpenExternally;
    }
    // Plain http is admitted only when the site's own origin is http; the sign-in host gets no
    // exception here.
    if (scheme == "http")
        return site.same_origin(url) && is_app_path(url.path()) ? Allow : OpenExternally;
    if (scheme == "blob")
        return site.same_origin(url) ? Allow : Block;
    if (scheme == "mailto")
        return OpenExternally;
    if (scheme == "about")
        return url.path() == "blank" ? Allow : Block;
    if (scheme == shell::ASSET_SCHEME)
        return host == shell::ASSET_HOST ? Allow : Block;
    return Block;
}

NavigationDecision classify_navigation(const url::Url& url, const Site& site) {
    return classify_navigation(url, site, build_settings::SIGNIN_HOST);
}

// Frames may show web content from any host, because embedded content does not replace the page.
// Nothing is opened externally on this path.
bool admit_in_frame(const url::Url& url) {
    const std::string_view scheme = url.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob")
        return true;
    return scheme == "about" && (url.path() == "blank" || url.path() == "srcdoc");
}

// A token bucket: each open costs one token, and elapsed time returns them in fractions up to
// BURST. With 0.4 tokens left, a quarter of REFILL later there are 0.65 and the call is refused;
// after another half of REFILL there are 1.15, so it succeeds and leaves 0.15.
bool ExternalOpenBudget::take(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (m_last && now > *m_last) {
        std::chrono::duration<double> since = now - *m_last;
        m_tokens = std::min(BURST, m_tokens + since / std::chrono::duration<double>(REFILL));
    }
    // Moves forward only. A call with an earlier time neither refills nor turns the mark back, so
    // no interval is credited twice.
    if (!m_last || now > *m_last)
        m_last = now;
    if (m_tokens < 1)
        return false;
    m_tokens -= 1;
    return true;
}

shell::NavigationHandler make_navigation_handler(Site site, shell::App& app,
                                                 std::shared_ptr<ExternalOpenBudget> budget) {
    return [site = std::move(site), &app, budget = std::move(budget),
            signin_host = app.config().signin_host](std::string_view text, shell::Frame frame) {
        using enum shell::NavigationAnswer;
        std::optional<url::Url> url;
        const NavigationDecision top = classify_text(text, site, signin_host, url);
        const bool in_frame = url && admit_in_frame(*url);
        switch (frame) {
        case shell::Frame::Sub:
            return in_frame ? Proceed : Drop;
        case shell::Frame::Unknown:
            // An admitted top-level URL goes on in a frame too: the one URL that is not admitted
            // there, the start page's own, no other page may frame (the backend isolates it).
            if (top == NavigationDecision::Allow)
                return Proceed;
            if (top == NavigationDecision::Block && !in_frame)
                return Drop;
            return AskWithFrame;
        case shell::Frame::Top:
            break;
        }
        switch (top) {
        case NavigationDecision::Allow:
            return Proceed;
        case NavigationDecision::OpenExternally:
            if (budget->take())
                (void)app.service<shell::UrlOpener>().open_url(url->href());
            return Drop;
        case NavigationDecision::Block:
            return Drop;
        }
        return Drop;
    };
}

shell::NewWindowHandler make_new_window_handler(Site site, shell::App& app,
                                                std::shared_ptr<ExternalOpenBudget> budget) {
    return [site = std::move(site), &app, budget = std::move(budget),
            signin_host = app.config().signin_host](std::string_view text) {
        std::optional<url::Url> url;
        switch (classify_text(text, site, signin_host, url)) {
        case NavigationDecision::Allow:
            if (url->scheme() == "about")
                return; // about:blank: the page fills the window it asked for, never this one
            // The page goes to the one window instead; its navigation callback sees it again.
            if (auto main = app.window(MAIN_WINDOW))
                (void)main->navigate(url->href());
            return;
        case NavigationDecision::OpenExternally:
            if (budget->take())
                (void)app.service<shell::UrlOpener>().open_url(url->href());
            return;
        case NavigationDecision::Block:
            return;
        }
    };
}

namespace {

// Shows the downloads' activity in the main window when it changed.
void show_download_activity(shell::App& app, Downloads& downloads) {
    if (auto change = downloads.take_activity_change())
        if (auto main = app.window(MAIN_WINDOW))
            (void)main->set_activity(*change);
}

// Tells the user a download under way has ended: a click on a finished one's notification shows
// its file, on a failed one's the window, where it can be started again.
void notify_download_end(shell::App& app, const ActiveDownload& download, bool success,
                         const std::optional<std::filesystem::path>& file) {
    auto& notifier = app.service<shell::Notifier>();
    if (!success) {
        (void)notifier.notify(download_failed_title(download.name), "");
        return;
    }
    if (!file) {
        (void)notifier.notify(downloaded_title(download.name), "");
        return;
    }
    shell::App* handle = &app;
    (void)notifier.notify_with_action(downloaded_title(download.name), "", [handle, file = *file] {
        // Where the file is now: it may have been moved or removed since.
        std::error_code error;
        std::filesystem::path canonical = std::filesystem::canonical(file, error);
        if (!error)
            (void)handle->service<shell::UrlOpener>().reveal(canonical);
    });
}

} // namespace

shell::DownloadHandler make_download_handler(shell::App& app) {
    // std::function must be copyable; the state (and its mutex) is shared by the copies.
    auto state = std::make_shared<DownloadState>();
    return [state, &app](const shell::DownloadEvent& event) {
        Downloads& downloads = app.state<Downloads>();
        if (const auto* requested = std::get_if<shell::DownloadRequested>(&event)) {
            {
                std::lock_guard lock(state->mutex);
                state->last_download_destination = requested->destination;
            }
            downloads.started(requested->id, requested->destination.filename().string());
            show_download_activity(app, downloads);
            return true;
        }
        if (const auto* progress = std::get_if<shell::DownloadProgress>(&event)) {
            downloads.progressed(progress->id, progress->received, progress->expected);
            show_download_activity(app, downloads);
            return true;
        }
        const auto& finished = std::get<shell::DownloadFinished>(event);
        std::optional<ActiveDownload> ended = downloads.ended(finished.id);
        show_download_activity(app, downloads);
        std::optional<std::filesystem::path> path = finished.path;
        if (!path) {
            std::lock_guard lock(state->mutex);
            path = std::exchange(state->last_download_destination, std::nullopt);
        }
        if (ended)
            notify_download_end(app, *ended, finished.success, path);
        if (!finished.success || !path)
            return true;
        std::error_code error;
        std::filesystem::path canonical = std::filesystem::canonical(*path, error);
        if (!error)
            (void)app.service<shell::UrlOpener>().reveal(canonical);
        return true;
    };
}

} // namespace pellwick
