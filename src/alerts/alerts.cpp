#include "alerts/alerts.h"

#include <chrono>
#include <thread>

namespace pellwick {

shell::Result<SetUnreadArgs> parse_set_unread_args(std::string_view) {
    return shell::fail(shell::Error::invalid("not built yet"));
}
std::optional<std::string> badge_label(uint32_t) { return std::nullopt; }
std::string notification_text(std::string_view, size_t) { return {}; }
void set_unread(shell::App&, shell::Window&, const SetUnreadArgs&) {}
shell::Result<std::string> handle_page_command(shell::App&, shell::Window&, std::string_view,
                                               std::string_view) {
    return shell::fail(shell::Error::not_found("unknown command"));
}
void refresh_step(shell::Window&) {}
void refresh_loop(std::shared_ptr<shell::Window>) {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(300));
}

} // namespace pellwick
