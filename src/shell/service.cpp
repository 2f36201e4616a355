/*
 * Maps a service kind to a readable name, returned as a view of a string literal, so it stays
 * valid for the whole run.
 */
#include "shell/service.h"

namespace pellwick::shell {

std::string_view service_kind_name(ServiceKind kind) {
    switch (kind) {
    case ServiceKind::UrlOpener:
        return "URL opener";
    case ServiceKind::UrlScheme:
        return "URL-scheme service";
    case ServiceKind::Notification:
        return "notification service";
    case ServiceKind::WindowState:
        return "window-state store";
    case ServiceKind::Dialog:
        return "dialog service";
    case ServiceKind::Update:
        return "update service";
    }
    // Reached only by a value outside the enumerators.
    return "service";
}

} // namespace pellwick::shell
