/*
 * Answers a window's process-end, loaded and Escape events with a reload, the stopped page or a
 * stopped load. handle records when it last reloaded and whether a page has loaded since, which
 * tells a first crash from a repeated one. When it shows the stopped page it also stores what to
 * load next; answer reads that later, when the page's request arrives as a navigation. Events and
 * navigations must therefore reach the same PageRecovery object.
 */
#include "policy/page_recovery.h"

#include "policy/navigation.h"
#include "site/main_window.h"
#include "url/url.h"

#include <utility>

namespace pellwick {

AfterProcessEnd after_process_end(shell::ProcessEnd reason, EndedPage page,
                                  bool crashed_again_at_once) {
    // This test comes before the page test, so the stopped page's own first crash is reloaded too;
    // only its next crash at once ends in Nothing.
    if (reason == shell::ProcessEnd::Crashed && !crashed_again_at_once)
        return AfterProcessEnd::Reload;
    if (page == EndedPage::StoppedPage)
        return AfterProcessEnd::Nothing;
    return AfterProcessEnd::ShowStoppedPage;
}

std::string load_again_target(std::string_view ended_url, const Site& site) {
    auto url = url::Url::parse(ended_url);
    // A sign-in confirmation's token is good once: loading it again could only fail.
    const auto is_sign_in = [](std::string_view path) {
        // The slash keeps the match to whole segments: "/auth/x" is a sign-in path, "/authors" is
        // not.
        return path == "/auth" || path.starts_with("/auth/");
    };
    if (url && (url->scheme() == "https" || url->scheme() == "http") && site.same_origin(*url) &&
        classify_navigation(*url, site) == NavigationDecision::Allow && !is_sign_in(url->path()))
        return std::string(url->href());
    return std::string(shell::ASSET_ORIGIN) + "/index.html";
}

PageRecovery::PageRecovery(Site site, shell::App& app, std::function<Clock::time_point()> now)
    : m_site(std::move(site)), m_app(app), m_now(std::move(now)) {}

void PageRecovery::handle(shell::Window& window, const shell::WindowEvent& event) {
    if (const auto* ended = std::get_if<shell::PageProcessEnded>(&event)) {
        const Clock::time_point now = m_now();
        // With a loaded page, a crash 9 s after the reload is at once, while one at exactly 10 s
        // is not and earns a new reload. If no page has loaded since the reload, the elapsed time
        // does not matter.
        const bool at_once =
            m_reloaded_at && (!m_reload_loaded || now - *m_reloaded_at < CRASH_AGAIN_WITHIN);
        const EndedPage page =
            is_stopped_page(ended->url) ? EndedPage::StoppedPage : EndedPage::Other;
        switch (after_process_end(ended->reason, page, at_once)) {
        case AfterProcessEnd::Reload:
            m_reloaded_at = now;
            // An earlier PageLoaded may have left this true; unless cleared, a slow reload that
            // crashes before loading would be judged by time alone.
            m_reload_loaded = false;
            (void)window.reload();
            return;
        case AfterProcessEnd::ShowStoppedPage:
            m_reloaded_at.reset();
            // Worked out now from the event's address, because after the navigation the window's
            // own address is the stopped page's.
            m_load_again = load_again_target(ended->url, m_site);
            (void)window.navigate(STOPPED_PAGE_URL);
            return;
        case AfterProcessEnd::Nothing:
            m_reloaded_at.reset();
            return;
        }
        return;
    }
    if (std::holds_alternative<shell::PageLoaded>(event)) {
        m_reload_loaded = true;
        return;
    }
    if (const auto* escape = std::get_if<shell::EscapePressed>(&event)) {
        // Only a load under way takes the key; otherwise it is the page's, as ever. Another
        // handler may have answered it already.
        if (*escape->consumed)
            return;
        // If the loading state cannot be read, the key stays unconsumed and goes to the page.
        if (auto loading = window.is_loading(); loading && *loading) {
            escape->consume();
            (void)window.stop_loading();
        }
    }
}

std::optional<shell::NavigationAnswer> PageRecovery::answer(std::string_view url,
                                                            shell::Frame frame) {
    if (!is_load_again_request(url))
        return std::nullopt;
    if (frame != shell::Frame::Sub && m_load_again) {
        // After the answer: loading while the web view waits for it would be cancelled by it.
        m_app.post_to_main([this, target = *m_load_again] {
            auto main = m_app.window(MAIN_WINDOW);
            if (!main)
                return;
            // The stopped page came after the page that stopped: back to that entry, so that Back
            // then leaves it rather than returning to the stopped page.
            auto current = main->current_url();
            auto back = current && is_stopped_page(*current) ? main->back_url()
                                                             : std::optional<std::string>();
            auto back_target = back && *back ? url::Url::parse(**back) : std::nullopt;
            // Both sides are in href form, so equal pages compare equal. After a sign-in
            // confirmation the target is the start page, so the entries differ and navigate is
            // used.
            if (back_target && back_target->href() == target)
                (void)main->go_back();
            else
                (void)main->navigate(target);
        });
    }
    return shell::NavigationAnswer::Drop;
}

shell::NavigationHandler with_page_recovery(std::shared_ptr<PageRecovery> recovery,
                                            shell::NavigationHandler handler) {
    return [recovery = std::move(recovery), handler = std::move(handler)](std::string_view url,
                                                                          shell::Frame frame) {
        if (auto answer = recovery->answer(url, frame))
            return *answer;
        return handler(url, frame);
    };
}

} // namespace pellwick
