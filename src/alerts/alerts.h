// The page command set_unread: the unread badge and notifications for new alerts; and the loop
// that asks an unfocused page to refresh.
#pragma once

#include "shell/app.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick {

struct AlertState {
    std::mutex mutex;
    std::optional<int64_t> highest_alert_id;
};

struct LatestAlert {
    int64_t id = 0;
    std::string title;
    std::string body;
    bool operator==(const LatestAlert&) const = default;
};

struct SetUnreadArgs {
    uint32_t count = 0;
    std::optional<LatestAlert> latest;
    bool operator==(const SetUnreadArgs&) const = default;
};

inline constexpr std::string_view SET_UNREAD_COMMAND = "set_unread";

// Strict reading of the command's JSON arguments {"count": ..., "latest": ...}.
[[nodiscard]] shell::Result<SetUnreadArgs> parse_set_unread_args(std::string_view args_json);

// nullopt (clear) for 0, else the decimal of min(count, 9999).
[[nodiscard]] std::optional<std::string> badge_label(uint32_t count);

// Control characters (U+0000-U+001F, U+007F-U+009F) and the bidirectional embedding, override and
// isolate controls (U+202A-U+202E, U+2066-U+2069, with which a page could reverse what the user
// reads) removed, then the first `max_scalars` Unicode scalar values.
[[nodiscard]] std::string notification_text(std::string_view text, size_t max_scalars);

// Text for a notification server that reads the body as markup: "&", "<" and ">" as entities, so
// the page's text shows as written and carries no formatting or links.
[[nodiscard]] std::string markup_escaped(std::string_view text);

// The command after its arguments were read. Main thread.
void set_unread(shell::App& app, shell::Window& caller, const SetUnreadArgs& args);

// The program's page-command handler (installed with the builder).
[[nodiscard]] shell::Result<std::string> handle_page_command(shell::App& app, shell::Window& caller,
                                                             std::string_view command,
                                                             std::string_view args_json);

// One round of the refresh loop after its sleep: ask for focus, dispatch "pellwick:refresh" when
// the window is not focused.
void refresh_step(shell::Window& window);
// The refresh thread's body: sleeps 300 s, then refresh_step, for ever.
[[noreturn]] void refresh_loop(std::shared_ptr<shell::Window> window);

} // namespace pellwick
