/*
 * Matches a path against APP_PATHS at segment boundaries, so "/apps/7" passes but "/appstore" does
 * not.
 */
#include "policy/app_paths.h"

namespace pellwick {

bool is_app_path(std::string_view path) {
    for (std::string_view prefix : APP_PATHS) {
        if (path == prefix)
            return true;
        if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
            return true;
    }
    return false;
}

} // namespace pellwick
