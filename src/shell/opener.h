// The URL opener: hands URLs to the user's default application and shows files in the file
// manager. Any thread; failures are returned and usually dropped by the caller.
#pragma once

#include "shell/service.h"

#include <filesystem>
#include <string_view>

namespace pellwick::shell {

class UrlOpener : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::UrlOpener; }
    virtual Status open_url(std::string_view url) = 0;
    // Shows the file selected in its folder.
    virtual Status reveal(const std::filesystem::path& path) = 0;
};

} // namespace pellwick::shell
