// The dialog service: message dialogs that never block the main loop. Any thread.
#pragma once

#include "shell/service.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellwick::shell {

class Window;

// Which button Return chooses (and which has the focus) in a two-button dialog.
enum class DefaultButton { Confirm, Cancel };

struct MessageDialog {
    std::string title;
    std::string text;
    // With a confirm label the dialog has two buttons (confirm, cancel); without, one
    // acknowledgement button with the system's default label.
    std::optional<std::string> confirm_label;
    std::optional<std::string> cancel_label;
    std::shared_ptr<Window> parent; // attached to it when set, free-standing otherwise
    // Cancel where confirming loses the user's work.
    DefaultButton default_button = DefaultButton::Confirm;
};

class Dialogs : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::Dialog; }
    // Returns at once; `answered` (optional) runs on some thread with whether confirm was chosen.
    virtual Status show_message(MessageDialog dialog,
                                std::function<void(bool confirmed)> answered = {}) = 0;
};

} // namespace pellwick::shell
