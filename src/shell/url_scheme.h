// The URL-scheme service: delivers URLs of the application's own scheme opened by other programs.
#pragma once

#include "shell/service.h"

#include <functional>
#include <string>
#include <vector>

namespace pellwick::shell {

// Called on the main thread once per open request, with its URLs in the order given.
using OpenUrlsHandler = std::function<void(const std::vector<std::string>& urls)>;

class UrlSchemeService : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::UrlScheme; }
    virtual void on_open_urls(OpenUrlsHandler handler) = 0;
};

} // namespace pellwick::shell
