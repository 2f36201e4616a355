// What a backend's web view decides about a navigation before, or instead of, the core's answer:
// which frame it is asked about with, whether the old document may still navigate while a load
// the application asked for waits to commit, and which responses are saved as files. Pure but
// for the small state a window keeps; the backend translates its engine's events into these
// inputs and carries out the answers.
#pragma once

#include "shell/web_view.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::shell {

// The frames of one web view's navigations. The engine reports a frame's navigation like the top
// frame's; its web process extension tells them apart once it has announced itself, and the top
// document's click watcher announces the links a click follows in the top frame beforehand.
class NavigationFrames {
public:
    using Clock = std::chrono::steady_clock;
    // How long an announced link waits for its navigation (a page may cancel the click).
    static constexpr std::chrono::milliseconds LINK_LIFETIME{2000};
    // How many URLs let go for either frame are remembered.
    static constexpr std::size_t LET_GO_KEPT = 32;

    // The extension watches this web view's loads: an unannounced navigation is then Unknown.
    void extension_ready() { m_frames_known = true; }
    // A click in the top document is following `url` in the top frame.
    void link_announced(std::string url, Clock::time_point now);
    // The frame a navigation to `url` is asked about with. An announced link counts for one
    // navigation; without the extension every navigation is the top frame's.
    [[nodiscard]] Frame frame_of(std::string_view url, Clock::time_point now);
    // `url` was let go for whichever frame takes it, the frames' answers differing.
    void let_go(std::string url);
    // Whether a document at `url` may be the top frame's without the top-level answer: a URL let
    // go for either frame needs it when it commits in the top frame.
    [[nodiscard]] bool was_let_go(std::string_view url) const;
    // Whether a finished load at `address` is reported as the page's: not when it is a URL let go
    // for either frame that is not the top document (a frame's load).
    [[nodiscard]] bool reports_loaded(std::string_view address,
                                      std::string_view top_document) const;

private:
    struct Link {
        std::string url;
        Clock::time_point at;
    };
    void forget_old_links(Clock::time_point now);

    bool m_frames_known = false;
    std::vector<Link> m_links;         // newest last
    std::vector<std::string> m_let_go; // newest last
};

// One spelling for a URL as the application and as the engine write it (the URL library's);
// text that is no URL stays as it is.
[[nodiscard]] std::string same_url_key(std::string_view url);

// What a load of `url` the application asks for waits for while `shown` is the document: nothing
// when it only moves to a fragment of that document (it commits nothing), else its same_url_key.
[[nodiscard]] std::optional<std::string> app_load_of(std::string_view url,
                                                     std::optional<std::string_view> shown);
// The application asked for a load (`app_load`, its same_url_key) that has not committed: the
// old document's scripts still run, and a navigation they start would cancel it (the start page
// moving on to the site, say, just as a sign-in link arrives). Whether a navigation to `url` is
// held back: any but the asked-for load itself or a redirect of it.
[[nodiscard]] bool holds_navigation(const std::optional<std::string>& app_load,
                                    std::string_view url, bool redirect);
// Whether the asked-for load still waits after a load failed: the load it cancelled (another
// URL's, reported cancelled after it) is no end of it; any other failure is.
[[nodiscard]] bool app_load_outlives_failure(const std::optional<std::string>& app_load,
                                             std::optional<std::string_view> failing_url,
                                             LoadFailureKind kind);

// Whether a response is saved as a file instead of shown: a type the web view cannot show, or a
// main document its server sends as an attachment (`disposition`, the Content-Disposition
// header's type; empty when there is none).
[[nodiscard]] bool response_becomes_download(bool type_shown, bool main_document,
                                             std::string_view disposition);

} // namespace pellwick::shell
