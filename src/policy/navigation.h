// The main window's navigation policy: which URLs stay in the window, which go to the user's
// default application, which are dropped; new-window requests; downloads.
#pragma once

#include "main/site.h"
#include "shell/app.h"
#include "shell/opener.h"
#include "shell/web_view.h"
#include "url/url.h"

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

// The navigation callback: Allow proceeds; OpenExternally hands the URL's serialisation to the
// opener. In both callbacks URL text that does not parse is dropped like Block.
[[nodiscard]] shell::NavigationHandler make_navigation_handler(Site site, shell::App& app);
// The new-window callback: never a second window; Allow navigates the main window instead.
[[nodiscard]] shell::NewWindowHandler make_new_window_handler(Site site, shell::App& app);

// The download callback's remembered destination.
struct DownloadState {
    std::mutex mutex;
    std::optional<std::filesystem::path> last_download_destination;
};
// The download callback: remembers requested destinations and reveals finished files.
[[nodiscard]] shell::DownloadHandler make_download_handler(shell::App& app);

} // namespace pellwick
