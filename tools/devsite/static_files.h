// The site's script and style, compiled into the server from site.js and site.css.
#pragma once

#include <string_view>

namespace pellwick::devsite {

extern const std::string_view SITE_SCRIPT;
extern const std::string_view SITE_STYLE;

} // namespace pellwick::devsite
