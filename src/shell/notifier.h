// The notification service: posts a system notification. Any thread.
#pragma once

#include "shell/service.h"

#include <functional>
#include <optional>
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
    // Runs `then` on the main thread with whether the notification server reads the body as
    // markup ("body-markup"), or nullopt when it did not say. Never waits for the server: the
    // answer is kept while the same server runs, and a failed question is not asked again for a
    // while (RememberedAnswer).
    virtual void body_is_markup(std::function<void(std::optional<bool> markup)> then) = 0;
    // `handler` runs on the main thread when the user clicks one of the notifications posted
    // here without a click action of its own (its default action).
    virtual void on_clicked(std::function<void()> handler) = 0;
};

} // namespace pellwick::shell
