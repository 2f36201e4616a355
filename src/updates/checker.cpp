#include "updates/updates.h"

namespace pellwick {

// NOTE: the update check itself (manifest, signature, install) is not built yet; until it is,
// neither entry point contacts a server.
void check_now(shell::App&) {}
void start_background_checker(shell::App&) {}

} // namespace pellwick
