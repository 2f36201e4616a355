// Apart from the check: the checker's log lines use it, and the program reaches the check itself
// only through the update engine module (engine.h).
#include "updates/feed/manifest_check.h"
#include "url/url.h"

namespace pellwick::updates {

std::string url_for_log(std::string_view text) {
    return url::for_log(text);
}

} // namespace pellwick::updates
