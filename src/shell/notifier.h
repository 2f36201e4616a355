// The notification service: posts a system notification. Any thread.
#pragma once

#include "shell/service.h"

#include <functional>
#include <string_view>

namespace pellwick::shell {

class Notifier : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::Notification; }
    // The title is plain text; the body as the server reads it (see body_is_markup).
    virtual Status notify(std::string_view title, std::string_view body) = 0;
    // As notify, but a click on this notification runs `clicked` (main thread) instead of the
    // on_clicked handlers.
    virtual Status notify_with_action(std::string_view title, std::string_view body,
                                      std::function<void()> clicked) = 0;
    // Whether the notification server reads the body as markup ("body-markup"). The server is
    // asked once; a question that fails is asked again next time.
    virtual Result<bool> body_is_markup() = 0;
    // `handler` runs on the main thread when the user clicks one of the notifications posted
    // here without a click action of its own (its default action).
    virtual void on_clicked(std::function<void()> handler) = 0;
};

} // namespace pellwick::shell
