#include "shell/gtk/open_requests.h"

#include "shell/gtk/gobject_ptr.h"
#include "url/url.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace pellwick::gtk {

std::vector<std::string> open_requests(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& schemes) {
    std::vector<std::string> urls;
    for (const std::string& argument : arguments) {
        auto url = url::Url::parse(argument);
        if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end())
            continue;
        // As given, except that bytes that are not UTF-8 become U+FFFD, as the URL parser reads
        // them: the running instance receives the URL over D-Bus, which carries UTF-8 only, and
        // this instance must read it the same way.
        if (g_utf8_validate(argument.data(), gssize(argument.size()), nullptr)) {
            urls.push_back(argument);
        } else {
            GCharPtr mended(g_utf8_make_valid(argument.data(), gssize(argument.size())));
            urls.emplace_back(mended.get());
        }
    }
    return urls;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

} // namespace pellwick::gtk
