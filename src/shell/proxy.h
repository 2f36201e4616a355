// The desktop's proxy settings, as the system's own web view follows them: which proxy a request
// for a URL goes through. The update client asks it for every request.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellwick::shell {

class ProxyResolver {
public:
    virtual ~ProxyResolver() = default;
    // Any thread; may block while the settings are read. The proxies to try for `url`, best
    // first, as URIs: "direct://" for none, else "<kind>://[user:password@]host:port" with kind
    // http, https, socks, socks4, socks4a or socks5. An error when the settings cannot be read.
    [[nodiscard]] virtual Result<std::vector<std::string>>
    proxies_for(std::string_view url) const = 0;
};

} // namespace pellwick::shell
