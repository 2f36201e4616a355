// What the core gives the backend when it creates a window: its attributes and the callbacks that
// decide navigations, new-window requests and downloads. The backend calls the callbacks on the
// main thread, in the order the web view raises the events, and carries out their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellwick::shell {

// The embedded-asset scheme and host under which the shell serves the start page.
inline constexpr std::string_view ASSET_SCHEME = "app";
inline constexpr std::string_view ASSET_HOST = "pellwick";
inline constexpr std::string_view ASSET_ORIGIN = "app://pellwick";

// The frame of the page that navigates. A backend that learns the frame only once the load has
// started reports Unknown first.
enum class Frame { Top, Sub, Unknown };
enum class NavigationAnswer {
    Proceed,
    Drop,
    // Only for Unknown: the frames would be answered differently. The backend lets the load start
    // and asks again with Top or Sub before anything is sent.
    AskWithFrame,
};
// Answers a navigation; for Top it also does what the policy asks besides (the URL opener). For
// Sub it never opens anything, and for Unknown it answers only what holds for either frame.
using NavigationHandler = std::function<NavigationAnswer(std::string_view url, Frame frame)>;
// A page asked for a new window; the backend never opens one.
using NewWindowHandler = std::function<void(std::string_view url)>;

// Each event of a download carries the backend's number for it (`id`), the same in all of them.
struct DownloadRequested {
    std::string url;
    std::filesystem::path destination; // as the backend proposes it
    uint64_t id = 0;
};
// Bytes arrived, after the request.
struct DownloadProgress {
    uint64_t received = 0;
    std::optional<uint64_t> expected; // the whole size, when the response names it
    uint64_t id = 0;
};
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path; // the file written, when known
    bool success = false;
    uint64_t id = 0;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadProgress, DownloadFinished>;
// Answers whether the download proceeds.
using DownloadHandler = std::function<bool(const DownloadEvent&)>;

// Why a load of the main frame failed, as far as the program tells failures apart.
enum class LoadFailureKind {
    NoConnection,    // refused, reset, unreachable: nothing answered
    NameNotResolved, // the host name is unknown or the resolver failed
    Tls,             // the secure connection could not be made or trusted
    TimedOut,
    Cancelled,      // another load took its place
    BecameDownload, // the response is saved as a file instead
    Other,
};
struct LoadFailure {
    std::string url; // the address that failed
    LoadFailureKind kind = LoadFailureKind::Other;
    // The document the window still shows (the last one committed in the main frame).
    std::string shown;
};
// Answers whether the program took care of the failure; if not, the web view shows its own
// error page (nothing for a cancelled load or a download).
using LoadFailureHandler = std::function<bool(const LoadFailure&)>;

// One request of the site beside the first content's load: a GET of `url` with the window's user
// agent, no cookies and no cache, that fails once `time_limit` has passed. Its outcome comes as a
// ProbeFinished event of the window.
struct Probe {
    std::string url;
    std::chrono::milliseconds time_limit{0};
};
// An sRGB colour, 0xRRGGBB.
struct Background {
    uint32_t light = 0xffffff;
    uint32_t dark = 0xffffff; // when the desktop prefers a dark scheme
};

struct WindowSpec {
    std::string label;
    std::string title;
    // First content: a path of the embedded assets ("/index.html") or an absolute URL.
    std::string url;
    double width = 800;  // logical units
    double height = 600; // logical units
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::string user_agent;
    // Runs in the top frame of every document, before the page's own scripts.
    std::string initialization_script;
    // A load of the main frame that has lasted this long shows its progress; none: never shown.
    std::optional<std::chrono::milliseconds> show_load_progress_after;
    // Sent as the first content starts loading; none: no probe.
    std::optional<Probe> probe;
    // What the web area shows until its first document does; none: the web view's own.
    std::optional<Background> first_background;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
    LoadFailureHandler on_load_failed;
};

} // namespace pellwick::shell
