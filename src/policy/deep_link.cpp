#include "policy/deep_link.h"

namespace pellwick {

std::optional<url::Url> confirmation_target(const std::vector<std::string>&, const Site&) {
    return std::nullopt;
}
void handle_open_urls(shell::App&, const Site&, const std::vector<std::string>&) {}

} // namespace pellwick
