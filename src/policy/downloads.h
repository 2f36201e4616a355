// The downloads under way: what the main window shows of them, what a finished one tells the
// user, and Quit, which asks first while one runs (it would end the download and lose what has
// arrived). The download callback (navigation.h) keeps the record; the session's end never asks.
#pragma once

#include "shell/app.h"
#include "shell/window.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick {

struct ActiveDownload {
    std::string name; // of the file in its folder
    uint64_t received = 0;
    std::optional<uint64_t> expected;
    bool operator==(const ActiveDownload&) const = default;
};

inline constexpr std::string_view QUIT_QUESTION = "A download is in progress. Quit anyway?";
inline constexpr std::string_view QUIT_LABEL = "Quit";
inline constexpr std::string_view CANCEL_LABEL = "Cancel";

// Pure. What the window shows while `downloads` run, nullopt when none does. The share done is
// in whole percents, so the bar is redrawn a hundred times per download at most, and known only
// when every download's size is.
[[nodiscard]] std::optional<shell::Activity>
download_activity(const std::vector<ActiveDownload>& downloads);
// Pure. The notification of a finished download, by its file's name.
[[nodiscard]] std::string downloaded_title(std::string_view name);
[[nodiscard]] std::string download_failed_title(std::string_view name);
// Pure. What the quit question adds about the downloads it would stop.
[[nodiscard]] std::string quit_details(const std::vector<ActiveDownload>& downloads);

// Managed state: the downloads under way, by the backend's number. Thread-safe.
class Downloads {
public:
    void started(uint64_t id, std::string name);
    // Ignored for a download that is not under way.
    void progressed(uint64_t id, uint64_t received, std::optional<uint64_t> expected);
    // The download's record, when it was under way; it is no longer.
    std::optional<ActiveDownload> ended(uint64_t id);
    [[nodiscard]] std::vector<ActiveDownload> under_way() const;

    // The activity to show when it differs from what was last taken (the outer nullopt); the
    // caller then shows it.
    [[nodiscard]] std::optional<std::optional<shell::Activity>> take_activity_change();

    // Whether a quit question may be shown: false while one is.
    [[nodiscard]] bool begin_asking();
    void end_asking();

private:
    mutable std::mutex m_mutex;
    std::map<uint64_t, ActiveDownload> m_active; // in the order they started
    std::optional<shell::Activity> m_shown;
    bool m_asking = false;
};

// Main thread. The user chose Quit (the menu item or its shortcut): exits at once, or, while a
// download runs, asks QUIT_QUESTION (Quit or Cancel, Cancel the default) and exits on Quit. A
// Quit chosen while the question is up adds nothing.
void handle_quit_request(shell::App& app);

} // namespace pellwick
