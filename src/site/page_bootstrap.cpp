/*
 * Builds the script text and the capability for the main window's pages, both from one Site. The
 * longer script overload extends the shorter one's text, and both pass site-dependent strings
 * through json_string_literal so that they stay inside their JavaScript literals.
 */
#include "site/page_bootstrap.h"

#include "shell/web_view.h"
#include "site/main_window.h"

#include <cstdio>

namespace pellwick {

std::string json_string_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    // Unsigned, because a signed char would make bytes from 0x80 up negative: they would pass the
    // `c < 0x20` test below, and UTF-8 text would be escaped byte by byte.
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[7];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string page_bootstrap_script(const Site& site) {
    std::string script = "document.documentElement.dataset.desktop = \"mac\"; ";
    script += "if (window.location.protocol === \"";
    script += shell::ASSET_SCHEME;
    script += ":\") window.PELLWICK_ORIGIN = ";
    script += json_string_literal(site.origin_text());
    script += ';';
    return script;
}

std::string page_bootstrap_script(const Site& site, const std::optional<std::string>& start_path) {
    std::string script = page_bootstrap_script(site);
    // An empty path still counts as given and sets the variable to ""; only nullopt adds nothing.
    if (start_path) {
        script += " if (window.location.protocol === \"";
        script += shell::ASSET_SCHEME;
        script += ":\") window.PELLWICK_START_PATH = ";
        script += json_string_literal(*start_path);
        script += ';';
    }
    return script;
}

shell::Capability site_capability(const Site& site) {
    shell::Capability capability;
    capability.identifier = "site";
    capability.local = true;
    capability.remote_urls = {std::string(site.origin().href()) + "*"};
    capability.windows = {std::string(MAIN_WINDOW)};
    capability.permissions = {std::string(shell::START_DRAGGING_PERMISSION),
                              std::string(shell::TOGGLE_MAXIMIZE_PERMISSION), "allow-set-unread"};
    return capability;
}

} // namespace pellwick
