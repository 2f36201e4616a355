// Apart from the check: the checker's log lines use it, and the program reaches the check itself
// only through the update engine module (engine.h).
#include "updates/check.h"
#include "url/url.h"

namespace pellwick::updates {

std::string url_for_log(std::string_view text) {
    auto url = url::Url::parse(text);
    if (!url)
        return "(not a URL)";
    std::string shown = url->protocol() + "//" + url->host_and_port() + url->pathname();
    if (url->query())
        shown += "?...";
    return shown;
}

} // namespace pellwick::updates
