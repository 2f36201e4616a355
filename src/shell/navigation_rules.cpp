/*
 * Keeps two short lists for a web view, announced links and URLs let go for either frame, and
 * tells a pending application load from other navigations. The lists are searched by exact text,
 * while the load rules compare URLs through same_url_key. app_load_of makes the key that
 * holds_navigation and app_load_outlives_failure take as app_load, so those two normalise only the
 * other URL.
 */
#include "shell/navigation_rules.h"

#include "url/url.h"

#include <algorithm>

namespace pellwick::shell {

void NavigationFrames::forget_old_links(Clock::time_point now) {
    std::erase_if(m_links, [&](const Link& link) { return now - link.at > LINK_LIFETIME; });
}

void NavigationFrames::link_announced(std::string url, Clock::time_point now) {
    forget_old_links(now);
    m_links.push_back({std::move(url), now});
}

Frame NavigationFrames::frame_of(std::string_view url, Clock::time_point now) {
    Frame frame = m_frames_known ? Frame::Unknown : Frame::Top;
    forget_old_links(now);
    if (auto link = std::ranges::find(m_links, url, &Link::url); link != m_links.end()) {
        // Erases one entry, the oldest match: a link announced twice answers Top for two
        // navigations.
        m_links.erase(link);
        frame = Frame::Top;
    }
    return frame;
}

void NavigationFrames::let_go(std::string url) {
    if (m_let_go.size() >= LET_GO_KEPT)
        m_let_go.erase(m_let_go.begin());
    m_let_go.push_back(std::move(url));
}

bool NavigationFrames::was_let_go(std::string_view url) const {
    return std::ranges::find(m_let_go, url) != m_let_go.end();
}

bool NavigationFrames::reports_loaded(std::string_view address,
                                      std::string_view top_document) const {
    return !(was_let_go(address) && address != top_document);
}

std::string same_url_key(std::string_view url) {
    auto parsed = url::Url::parse(url);
    return parsed ? std::string(parsed->href()) : std::string(url);
}

std::optional<std::string> app_load_of(std::string_view url,
                                       std::optional<std::string_view> shown) {
    auto target = url::Url::parse(url);
    auto current = shown ? url::Url::parse(*shown) : std::nullopt;
    // A target without a fragment gets a key even when it is the shown URL, since that is a real
    // load.
    if (target && current && target->fragment() && target->equals(*current, true))
        return std::nullopt;
    return same_url_key(url);
}

bool holds_navigation(const std::optional<std::string>& app_load, std::string_view url,
                      bool redirect) {
    return app_load && !redirect && same_url_key(url) != *app_load;
}

bool app_load_outlives_failure(const std::optional<std::string>& app_load,
                               std::optional<std::string_view> failing_url, LoadFailureKind kind) {
    // Without a failing URL this is false, so the wait ends.
    return kind == LoadFailureKind::Cancelled && app_load && failing_url &&
           same_url_key(*failing_url) != *app_load;
}

bool response_becomes_download(bool type_shown, bool main_document, std::string_view disposition) {
    constexpr std::string_view ATTACHMENT = "attachment";
    // Folds ASCII case and needs equal length: "Attachment" matches, "attachment; filename=x" and
    // empty text do not.
    bool attachment = std::ranges::equal(disposition, ATTACHMENT, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
    return !type_shown || (main_document && attachment);
}

} // namespace pellwick::shell
