// What the core gives the backend when it creates a window: its attributes and the callbacks that
// decide navigations, new-window requests and downloads. The backend calls the callbacks on the
// main thread, in the order the web view raises the events, and carries out their answers.
#pragma once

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

// Answers whether a navigation of the window's main frame (or any frame) proceeds.
using NavigationHandler = std::function<bool(std::string_view url)>;
// A page asked for a new window; the backend never opens one.
using NewWindowHandler = std::function<void(std::string_view url)>;

struct DownloadRequested {
    std::string url;
    std::filesystem::path destination; // as the backend proposes it
};
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path; // the file written, when known
    bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;
// Answers whether the download proceeds.
using DownloadHandler = std::function<bool(const DownloadEvent&)>;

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
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
};

} // namespace pellwick::shell
