// The desktop's proxy settings through GIO's default resolver: GNOME's settings, libproxy or the
// environment, whichever GIO chose, as WebKit follows them.
#pragma once

#include "shell/proxy.h"

namespace pellwick::gtk {

class GioProxyResolver final : public shell::ProxyResolver {
public:
    shell::Result<std::vector<std::string>> proxies_for(std::string_view url) const override;
};

} // namespace pellwick::gtk
