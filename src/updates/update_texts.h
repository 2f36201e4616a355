// What the checker shows of an update under way and of an installed one's notes: pure texts and
// the pace of the progress dialog's updates.
#pragma once

#include "shell/dialogs.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::updates {

// "999 bytes", "12.3 KB", "45.6 MB", "1.2 GB": decimal units, one digit after the point, whatever
// the locale.
[[nodiscard]] std::string byte_count(uint64_t bytes);

// "Downloading Pellwick V…" with the bytes so far, of the total when it is known (then the bar
// shows the share; otherwise it pulses).
[[nodiscard]] shell::ProgressView download_view(std::string_view version, uint64_t received,
                                                std::optional<uint64_t> total);
// "Installing Pellwick V…": no share, and Cancel refused, since the folder is being replaced.
[[nodiscard]] shell::ProgressView installing_view(std::string_view version);

// The longest release notes shown, in characters, the ellipsis included.
inline constexpr size_t NOTES_LIMIT = 2000;

// A manifest's notes as the "Update ready" dialog shows them, as plain text: ill-formed UTF-8
// replaced, control characters and the bidirectional formatting characters (which could make one
// text read as another) removed, line breaks kept (CR LF and CR become LF, tabs spaces),
// surrounding blank space trimmed, and at most NOTES_LIMIT characters (a longer text is cut and
// ends "…"). Empty when nothing is left to show.
[[nodiscard]] std::string notes_for_display(std::string_view notes);

// Lets through at most one progress update per PROGRESS_INTERVAL, so that a fast download does
// not flood the main thread with redraws.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
class ProgressPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Whether an update at `now` is shown; the first always is.
    [[nodiscard]] bool due(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last;
};

} // namespace pellwick::updates
